'use strict';
// The rules of the manifest.json that publishes an update beside the page,
// read alike by the page (web/page.js), which shows the update and checks its
// file, and by its service worker (web/service-worker.js), which keeps both
// for use offline: a manifest the page refuses makes the worker fetch
// nothing, keep nothing and drop nothing.
//
// readPublishedManifest(text) gives {manifest}, the members the page uses,
// each checked (members it does not know are passed over), or {problem}, the
// first rule the text breaks:
//   {rule: 'json'}             not valid JSON
//   {rule: 'object'}           no JSON object
//   {rule: 'format'}           no format named ("manifest": 1)
//   {rule: 'later', format}    a later format than this page reads
//   {rule: 'member', key}      a member that is missing or not valid
//   {rule: 'outside', file}    a file name that cannot stand beside the page,
//                              so that nothing is fetched from elsewhere
//
// Besides the plain name and notes, a manifest may give the maker's words per
// language ("languages": {"de": {"name", "notes", "next_step"}}, each member
// optional) and the next step after a completed update ("next_step": {"text",
// "url"}); the page passes them on as languages (an object, empty when none)
// and nextStep (null when none). Whether the next step's link may be followed
// is the page's to decide when it shows it (followableLink).
const MANIFEST_FORMAT = 1;
// The most an update file holds, as the updater's loader takes it.
const UPDATE_FILE_CAPACITY = 5000000;

function readPublishedManifest(text) {
  let json;
  try {
    json = JSON.parse(text);
  } catch (error) {
    return { problem: { rule: 'json' } };
  }
  if (!json || typeof json !== 'object' || Array.isArray(json)) return { problem: { rule: 'object' } };
  const format = json.manifest;
  if (!Number.isInteger(format) || format < 1) return { problem: { rule: 'format' } };
  if (format > MANIFEST_FORMAT) return { problem: { rule: 'later', format } };
  const isString = value => typeof value === 'string';
  const isObject = value => Boolean(value) && typeof value === 'object' && !Array.isArray(value);
  const file = json.file;
  if (!isString(file)) return { problem: { rule: 'member', key: 'file' } };
  if (file === '' || file === '.' || /[/\\]/.test(file) || file.includes('..')) {
    return { problem: { rule: 'outside', file } };
  }
  // Each member as the page names it, its key in the manifest, its test, and
  // its value when it is absent (none: it must be there).
  const members = [
    ['name', 'name', isString, file],
    ['size', 'size', value => Number.isInteger(value) && value >= 0 && value <= UPDATE_FILE_CAPACITY],
    ['sha256', 'sha256', value => isString(value) && /^[0-9a-f]{64}$/.test(value)],
    ['version', 'version', value => isString(value) && /^\d+\.\d+$/.test(value)],
    ['notes', 'notes', isString, ''],
    ['allowPickedFile', 'allow_picked_file', value => typeof value === 'boolean', false],
    ['nextStep', 'next_step', value => isObject(value) && isString(value.text) && value.text !== '' &&
      (value.url === undefined || isString(value.url)), null],
    ['languages', 'languages', value => isObject(value) && Object.values(value).every(words => isObject(words) &&
      ['name', 'notes', 'next_step'].every(member => words[member] === undefined || isString(words[member]))), {}],
  ];
  const manifest = { file };
  for (const [name, key, valid, absent] of members) {
    if (json[key] === undefined && absent !== undefined) manifest[name] = absent;
    else if (valid(json[key])) manifest[name] = json[key];
    else return { problem: { rule: 'member', key } };
  }
  return { manifest };
}

// Whether the page may follow the link: an https: address, or one relative to
// the page (base) that stays on the page's own site. Never javascript:, data:,
// blob: or http: elsewhere, however the link is spelled (the URL parser drops
// blanks and tabs, and reads letters in any case).
function followableLink(link, base) {
  let url;
  try {
    url = new URL(link, base);
  } catch (error) {
    return false;
  }
  if (url.protocol === 'https:') return true;
  const page = new URL(base);
  return url.protocol === page.protocol && url.origin === page.origin && !/^[\s\u0000-\u001f]*[a-z][a-z0-9+.-]*:/i.test(link);
}
