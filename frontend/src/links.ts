// The header's three outside addresses are fixed when the page is built (VITE_SITE_URL,
// VITE_DISCORD_URL, VITE_WHATSAPP_URL); nothing changes them at run time.
export const SITE_URL: string = import.meta.env.VITE_SITE_URL || 'https://portal.duskmire.example/';
export const DISCORD_URL: string = import.meta.env.VITE_DISCORD_URL || 'https://discord.gg/duskmire';
export const WHATSAPP_URL: string = import.meta.env.VITE_WHATSAPP_URL || 'https://chat.whatsapp.com/duskmire';
