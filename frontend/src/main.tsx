import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { LauncherScreen } from './LauncherScreen';
import { pauseMotionWhileAway } from './motion';
import './index.css';

pauseMotionWhileAway();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <LauncherScreen />
  </StrictMode>,
);
