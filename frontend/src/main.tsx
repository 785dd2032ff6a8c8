import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { LauncherScreen } from './LauncherScreen';
import './index.css';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <LauncherScreen />
  </StrictMode>,
);
