import { afterEach, describe, expect, it, vi } from 'vitest';

afterEach(() => {
  vi.unstubAllEnvs();
  vi.resetModules();
});

describe('the header links as the build sets them', () => {
  it.each([
    ['all three set', { site: 'https://a.example/', discord: 'https://d.example/x', whatsapp: 'https://w.example/y' }, ['https://a.example/', 'https://d.example/x', 'https://w.example/y']],
    ['no chat links: both lead to the site', { site: 'https://a.example/', discord: '', whatsapp: '' }, ['https://a.example/', 'https://a.example/', 'https://a.example/']],
    ['only one chat link', { site: 'https://a.example/', discord: '', whatsapp: 'https://w.example/y' }, ['https://a.example/', 'https://a.example/', 'https://w.example/y']],
    ['nothing set (a page built by hand)', { site: '', discord: '', whatsapp: '' }, ['https://portal.duskmire.example/', 'https://portal.duskmire.example/', 'https://portal.duskmire.example/']],
  ])('%s', async (_name, env, expected) => {
    vi.stubEnv('VITE_SITE_URL', env.site);
    vi.stubEnv('VITE_DISCORD_URL', env.discord);
    vi.stubEnv('VITE_WHATSAPP_URL', env.whatsapp);
    const links = await import('./links');
    expect([links.SITE_URL, links.DISCORD_URL, links.WHATSAPP_URL]).toEqual(expected);
  });
});
