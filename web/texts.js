'use strict';
// The page's words in the customer's language: one catalogue per language in
// lang/ (English's the reference; lang/README.md), the language the browser
// prefers or the one the customer chose, kept for the next visit, and numbers,
// sizes and times written in that language's way.
//
// A text is {key, values}: the catalogue's text for key, with each {name} in
// it filled in from values. A value is a string or a number (as it is), a
// text of its own ({key, values}), a figure to be written in the language's
// way ({number}, {bytes}, {percent}, {seconds}, {ms}), or, where the text
// goes into an element, an element of the page, which is put in its place
// (so that its id and look stay). A plain string stands for itself: a
// name or a note that is nobody's to translate.
//
// show(element, text) puts a text into an element and keeps it there: when
// the language changes, every element shown is written again, and one no
// longer on the page is let go.
const pageTexts = (function () {
  const STORAGE_KEY = 'kestrune-update.language';
  const REFERENCE = 'en';
  // [tag, the language's name in itself], made by the build (lang/languages.js).
  const languages = typeof KESTRUNE_LANGUAGES === 'undefined' ? [[REFERENCE, 'English']] : KESTRUNE_LANGUAGES;
  const tags = languages.map(([tag]) => tag);

  let language = REFERENCE;
  let texts = {};
  let english = {};
  // Until the catalogues have come, a text shown waits (its element keeps
  // what the HTML holds) and is written with all the others then.
  let loaded = false;
  const shown = new Map();
  const changed = [];

  // Two tags that name the same language in the same script ("pt-PT" and
  // "pt-BR", "zh-CN" and "zh-Hans"; not "zh-TW" and "zh-Hans").
  function sameLanguage(a, b) {
    try {
      const one = new Intl.Locale(a).maximize();
      const other = new Intl.Locale(b).maximize();
      return one.language === other.language && one.script === other.script;
    } catch (error) {
      return false;  // not a language tag
    }
  }

  // The first of the wanted tags that one of the available tags serves: the
  // same tag, else the same language in the same script. Null for none.
  function bestMatch(wanted, available) {
    for (const tag of wanted) {
      if (typeof tag !== 'string') continue;
      const same = available.find(candidate => candidate.toLowerCase() === tag.toLowerCase());
      if (same) return same;
      const near = available.find(candidate => sameLanguage(tag, candidate));
      if (near) return near;
    }
    return null;
  }

  // The customer's choice, kept from an earlier visit, else the browser's.
  function preferred() {
    let kept = null;
    try {
      kept = localStorage.getItem(STORAGE_KEY);
    } catch (error) {
      kept = null;  // no storage here: the browser's languages decide
    }
    if (tags.includes(kept)) return kept;
    return bestMatch(navigator.languages || [navigator.language], tags) || REFERENCE;
  }

  async function catalogue(tag) {
    const response = await fetch(`lang/${tag}.json`);
    if (!response.ok) throw new Error(`lang/${tag}.json: ${response.status}`);
    return response.json();
  }

  // The language's formatters, made once each: making one costs more than
  // using it, and the progress uses several after every block.
  const formatters = new Map();
  function formatter(kind, options) {
    const name = `${language} ${kind} ${JSON.stringify(options)}`;
    if (!formatters.has(name)) {
      formatters.set(name, kind === 'duration' ? new Intl.DurationFormat(language, options)
        : new Intl.NumberFormat(language, options));
    }
    return formatters.get(name);
  }
  const unit = (name, display) => ({ style: 'unit', unit: name, unitDisplay: display });

  const formats = {
    number: value => formatter('number', {}).format(value),
    bytes: value => formatter('number', unit('byte', 'long')).format(value),
    percent: value => formatter('number', { style: 'percent', maximumFractionDigits: 0 }).format(value / 100),
    ms: value => formatter('number', unit('millisecond', 'short')).format(Math.round(value)),
    seconds(value) {
      const whole = Math.max(Math.round(value), 0);
      const minutes = Math.floor(whole / 60);
      const seconds = whole % 60;
      if (typeof Intl.DurationFormat === 'function') {
        // Under a minute the seconds show even at 0, which the format would leave out.
        return minutes ? formatter('duration', { style: 'short' }).format({ minutes, seconds })
          : formatter('duration', { style: 'short', secondsDisplay: 'always' }).format({ seconds });
      }
      const part = (amount, name) => formatter('number', unit(name, 'short')).format(amount);
      return minutes ? `${part(minutes, 'minute')} ${part(seconds, 'second')}` : part(seconds, 'second');
    },
  };

  // A value as the pieces of a text: strings, and the elements given.
  function resolve(value) {
    if (value === null || value === undefined) return '';
    if (typeof value !== 'object') return String(value);
    if (typeof Node !== 'undefined' && value instanceof Node) return value;
    if ('key' in value) return text(value.key, value.values);
    for (const name of Object.keys(formats)) {
      if (name in value) return formats[name](value[name]);
    }
    return String(value);
  }

  // The text for key with its values, as pieces: strings and elements.
  function pieces(key, values = {}) {
    let template = texts[key];
    if (typeof template !== 'string') {
      template = english[key];
      if (typeof template !== 'string') {
        console.error(`kestrune-update: no text "${key}"`);
        return [key];
      }
    }
    const parts = [];
    let at = 0;
    for (const match of template.matchAll(/\{([a-z][a-z0-9-]*)\}/g)) {
      if (match.index > at) parts.push(template.slice(at, match.index));
      parts.push(resolve(values[match[1]]));
      at = match.index + match[0].length;
    }
    if (at < template.length) parts.push(template.slice(at));
    return parts;
  }

  // The text as a string (the elements it names as their own text).
  function text(key, values) {
    return pieces(key, values).map(piece => (typeof piece === 'string' ? piece : piece.textContent)).join('');
  }

  function paint(element, shownText) {
    if (!loaded && shownText !== null && typeof shownText === 'object') return;
    if (shownText === null || shownText === undefined) {
      element.textContent = '';
    } else if (typeof shownText === 'string') {
      element.textContent = shownText;
    } else if ('key' in shownText) {
      element.replaceChildren(...pieces(shownText.key, shownText.values));
    } else {
      element.textContent = resolve(shownText);
    }
  }

  function show(element, shownText) {
    if (shownText === null || shownText === undefined) shown.delete(element);
    else shown.set(element, shownText);
    paint(element, shownText);
  }

  // The page's own words in its HTML: data-text="KEY" for an element's text
  // (its children with data-slot="NAME" are the values it names), and
  // data-label="KEY" for its aria-label.
  function adoptPage() {
    for (const element of document.querySelectorAll('[data-text]')) {
      const values = {};
      for (const slot of element.querySelectorAll(':scope > [data-slot]')) values[slot.dataset.slot] = slot;
      shown.set(element, { key: element.dataset.text, values });
    }
  }

  function repaint() {
    loaded = true;
    document.documentElement.lang = language;
    // A slot leaves the page only while its text is being written: an element
    // found off the page is gone for good.
    for (const [element, shownText] of shown) {
      if (element.isConnected) paint(element, shownText);
      else shown.delete(element);
    }
    for (const element of document.querySelectorAll('[data-label]')) {
      element.setAttribute('aria-label', text(element.dataset.label));
    }
    for (const callback of changed) callback(language);
  }

  // Shows the page in the language tag, and keeps the choice when the
  // customer made it.
  async function use(tag, chosen = false) {
    if (!tags.includes(tag)) tag = REFERENCE;
    let chosenTexts;
    try {
      chosenTexts = tag === REFERENCE ? english : await catalogue(tag);
    } catch (error) {
      tag = REFERENCE;
      chosenTexts = english;
    }
    language = tag;
    texts = chosenTexts;
    if (chosen) {
      try {
        localStorage.setItem(STORAGE_KEY, tag);
      } catch (error) {
        /* not kept: the browser's languages decide next time */
      }
    }
    const choice = document.getElementById('language');
    if (choice) choice.value = tag;
    repaint();
    return tag;
  }

  // The choice of language: each language in its own name and language.
  function offerChoice() {
    const choice = document.getElementById('language');
    if (!choice) return;
    for (const [tag, name] of languages) {
      const option = document.createElement('option');
      option.value = tag;
      option.lang = tag;
      option.textContent = name;
      choice.appendChild(option);
    }
    choice.addEventListener('change', () => use(choice.value, true));
  }

  // Loads English, the reference, then shows the page in the preferred language.
  async function start() {
    adoptPage();
    offerChoice();
    try {
      english = await catalogue(REFERENCE);
    } catch (error) {
      english = {};  // the page's HTML keeps its English
    }
    texts = english;
    return use(preferred());
  }

  return {
    start,
    show,
    bestMatch,
    // Runs callback(tag) after every change of language.
    onChange: callback => changed.push(callback),
    get language() {
      return language;
    },
    languages: tags,
  };
})();
