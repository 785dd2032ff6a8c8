// The header's three outside addresses, fixed when the page is built; nothing changes them at run
// time. The launcher's build passes them in (DUSKMIRE_SITE_URL, DUSKMIRE_DISCORD_URL and
// DUSKMIRE_WHATSAPP_URL, the site defaulting to the portal's own address). A chat link that is not
// set leads to the site, so the link bar always keeps its three links and none of them guesses at
// an address that belongs to somebody else.
const env = import.meta.env;

// Only a page built by hand, outside the launcher's build, falls back to this: the launcher's own
// default portal address, under a name reserved for examples.
export const SITE_URL: string = env.VITE_SITE_URL || 'https://portal.duskmire.example/';
export const DISCORD_URL: string = env.VITE_DISCORD_URL || SITE_URL;
export const WHATSAPP_URL: string = env.VITE_WHATSAPP_URL || SITE_URL;
