'use strict';
// Keeps the page, its core and the update published beside it, so that the
// page opens and runs a whole update with no network once it has been loaded.
//
// The page's own files are kept in a cache named after the page's build (a
// digest of all of them, written into this script by the build): a new build
// changes this script, the browser installs it, it fetches the new files, and
// the caches of older builds are deleted as it takes over.
//
// The published update: manifest.json is asked of the site every time, and
// the kept copy answers only when the site cannot be reached or answers with
// an error other than 404 (a site that answers 404 publishes nothing, and
// that is kept too). The update file is
// kept under the SHA-256 its manifest names, and only once its size and
// digest are the manifest's. A manifest is kept only once its file is, and
// then every other kept file goes: a new manifest (another version or digest)
// replaces the kept manifest and file together, and a kept manifest never
// meets another file. The page checks the file against the manifest it shows
// in any case. A manifest the page refuses (published_manifest.js, shared
// with the page) changes nothing here. With a published update kept, the
// page's web app manifest names the installed app after it.
importScripts('published_manifest.js');

const PAGE_CACHE = 'kestrune-page-@KESTRUNE_PAGE_BUILD@';
const PUBLISHED_CACHE = 'kestrune-published';
const PAGE_FILES = '@KESTRUNE_PAGE_FILES@'.split(' ');
const MANIFEST = 'manifest.json';
const APP_MANIFEST = 'app.webmanifest';

const scope = () => self.registration.scope;
const inScope = name => new URL(name, scope()).href;
// The address of a published file kept under its digest, as the page asks for it.
const fileAddress = (file, sha256) => inScope(`${encodeURIComponent(file)}?sha256=${sha256}`);

self.addEventListener('install', event => {
  event.waitUntil((async () => {
    const cache = await caches.open(PAGE_CACHE);
    await cache.addAll(PAGE_FILES.map(name => new Request(inScope(name), { cache: 'reload' })));
    await fetchManifest().catch(() => null);
    await self.skipWaiting();
  })());
});

self.addEventListener('activate', event => {
  event.waitUntil((async () => {
    for (const name of await caches.keys()) {
      if (name.startsWith('kestrune-page-') && name !== PAGE_CACHE) await caches.delete(name);
    }
    await self.clients.claim();
  })());
});

self.addEventListener('fetch', event => {
  const request = event.request;
  const url = new URL(request.url);
  const base = new URL(scope());
  if (request.method !== 'GET' || url.origin !== base.origin || !url.pathname.startsWith(base.pathname)) return;
  const name = url.pathname.slice(base.pathname.length);
  if (name === MANIFEST) {
    event.respondWith(fetchManifest());
  } else if (name === APP_MANIFEST) {
    event.respondWith(appManifest(request));
  } else if (name === '' || PAGE_FILES.includes(name)) {
    event.respondWith(pageFile(name || 'index.html', request));
  } else if (url.searchParams.has('sha256') && !name.includes('/')) {
    event.respondWith(publishedFile(request));
  }
});

async function pageFile(name, request) {
  const kept = await caches.match(inScope(name), { cacheName: PAGE_CACHE });
  return kept || fetch(request);
}

// The page's web app manifest, which names the installed app: with a
// published update kept, and named by its manifest, the app takes that name.
async function appManifest(request) {
  const response = await pageFile(APP_MANIFEST, request);
  const kept = await (await caches.open(PUBLISHED_CACHE)).match(inScope(MANIFEST));
  const { manifest } = kept && kept.ok ? readPublishedManifest(await kept.text()) : {};
  if (!response.ok || !manifest || manifest.name === manifest.file) return response;
  const app = await response.json();
  app.name = manifest.name;
  app.short_name = manifest.name;
  return new Response(JSON.stringify(app, null, 2), { headers: { 'Content-Type': 'application/manifest+json' } });
}

async function publishedFile(request) {
  const cache = await caches.open(PUBLISHED_CACHE);
  return (await cache.match(request.url)) || fetch(request);
}

// The site's manifest, kept with its file when both can be had; the kept one
// when the site cannot be reached or fails.
async function fetchManifest() {
  const cache = await caches.open(PUBLISHED_CACHE);
  const kept = () => cache.match(inScope(MANIFEST)).then(response => response || Response.error());
  let response;
  try {
    response = await fetch(inScope(MANIFEST), { cache: 'no-store' });
  } catch (error) {
    return kept();
  }
  if (response.status === 404) {
    await forgetAllBut(cache, []);
    await cache.put(inScope(MANIFEST), response.clone());
    return response;
  }
  if (!response.ok) return kept();
  await keep(cache, await response.clone().text()).catch(() => {});
  return response;
}

// Keeps the manifest whose text is given, after the file it describes. A
// manifest the page refuses changes nothing: its file is not fetched, and
// what is kept stays.
async function keep(cache, text) {
  const { manifest } = readPublishedManifest(text);
  if (!manifest) return;
  const { file, size, sha256 } = manifest;
  const address = fileAddress(file, sha256);
  if (!(await cache.match(address))) {
    const bytes = await fetchAtMost(address, size);
    if (!bytes) return;
    const digest = Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)),
      byte => byte.toString(16).padStart(2, '0')).join('');
    if (digest !== sha256) return;
    await cache.put(address, new Response(bytes, { headers: { 'Content-Type': 'application/octet-stream' } }));
  }
  await cache.put(inScope(MANIFEST), new Response(text, { headers: { 'Content-Type': 'application/json' } }));
  await forgetAllBut(cache, [inScope(MANIFEST), address]);
}

// The file's bytes when the site gives it whole and no longer than size, else null.
async function fetchAtMost(address, size) {
  const response = await fetch(address, { cache: 'no-store' });
  if (!response.ok) return null;
  const bytes = new Uint8Array(size);
  let length = 0;
  const reader = response.body.getReader();
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return length === size ? bytes : null;
    if (length + value.length > size) {
      reader.cancel().catch(() => {});
      return null;
    }
    bytes.set(value, length);
    length += value.length;
  }
}

async function forgetAllBut(cache, addresses) {
  for (const request of await cache.keys()) {
    if (!addresses.includes(request.url)) await cache.delete(request);
  }
}
