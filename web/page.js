'use strict';
// The page around the updater's core: the port and the file, the console
// pane, the question's buttons, the progress of the transfer and the ending.
// With a manifest.json beside it, the page offers the update published there:
// it shows what the manifest describes, fetches the file from its own site and
// checks its size, SHA-256 and version before Update can be pressed.
// The core (kestrune-update.js and .wasm) runs the same update as the console
// program; it reaches the page through moduleHooks: serialLink (the driver),
// screen (the console), updateFile (the file reader) and runRecord (the run's
// record, for support).
// The page speaks the customer's language (texts.js): every text it shows is
// a {key, values} of the catalogues in lang/, shown with show(); only the
// console pane keeps the updater's own English, byte for byte.
(function () {
  const BLOCK_SIZE = 512;
  const TRAILER_SIZE = 4;
  const IMAGE_CAPACITY = UPDATE_FILE_CAPACITY;
  // The device of "Try it without a device": a bootloader 2.1 holding the main
  // firmware 1.4, at the line's true speed; the sample file carries 1.5.
  const TRY_DEVICE = 'bootloader_version 2.1\nfirmware_version 1.4\n' +
    'erase_time 1500ms\nblock_write_time 4ms\n';
  const SAMPLE_IMAGE_LENGTH = 56 * 1024;
  // The converter holds back the end of each echo and each one-byte answer
  // until its latency timer runs out: at its default of 16 ms a block takes
  // about 124 ms at 115,200 baud, at 1 ms about 94 ms; the speed advice then
  // counts LATENCY_COST_MS of each block as what 1 ms would save. Slow blocks
  // alone do not show the timer (a device that writes its flash slowly is as
  // slow with none), so the advice needs both: blocks of at least
  // SLOW_BLOCK_MS, and short answers held back by at least HELD_ANSWER_MS
  // (the link's quickest answer: about 17 ms at the default, 1 to 3 ms at
  // 1 ms or with no timer, up to 6 ms where the browser's timers step by
  // 4 ms; 10 ms stays clear of both, with room for the USB's 1 ms frames).
  const SLOW_BLOCK_MS = 110;
  const HELD_ANSWER_MS = 10;
  const LATENCY_COST_MS = 30;
  const ADVICE_MIN_BLOCKS = 8;

  const { show } = pageTexts;
  // A text of the catalogues: its key and the values it names.
  const T = (key, values = {}) => ({ key, values });
  // Two texts side by side, as the language puts sentences.
  const both = (first, second) => T('sentences', { first, second });
  const AGAIN = T('ending.again');

  // Why the updater's loader refuses an update file of size bytes: a file
  // over its capacity is too large, any other is damaged.
  const fileProblem = size => (size > IMAGE_CAPACITY ? {
    title: T('file.too-large.title'),
    why: T('file.too-large.why', { size: { bytes: size }, limit: { number: IMAGE_CAPACITY } }),
  } : {
    title: T('file.damaged.title'),
    why: T('file.damaged.why'),
  });

  // What the page says of the update file picked or dropped.
  const FILE_TEXT = {
    described: (name, size) => T('file.described', { file: name, size: { bytes: size } }),
    carries: (described, version) => T('file.carries', { file: described, version }),
    instead: taken => T('file.instead', { file: taken }),
    firstOf: (count, taken) => T('file.first-of', { count: { number: count }, file: taken }),
  };

  // Each ending's text in the transcript, and in words what happened and what
  // to do next, from what the page knows of the run (facts): erased (the
  // erase had happened), written ("N of M blocks" the device took), lost (the
  // port went away) and size (the file's bytes).
  const ENDINGS = [
    { text: 'FirmWare update OK.', ok: true, describe: () => ({
      title: T('ending.complete.title'), next: T('ending.complete.next') }) },
    { text: 'Firmware update terminated by user.', describe: facts => ({
      title: T('ending.stopped.title'), next: T('ending.stopped.next', { written: facts.written, again: AGAIN }) }) },
    { text: 'Device not found!', describe: () => ({
      title: T('ending.not-opened.title'), next: T('ending.not-opened.next') }) },
    { text: 'Data exchange error.', describe: facts => {
      const title = T(facts.lost ? 'ending.lost.title' : 'ending.unexpected.title');
      const cause = T(facts.lost ? 'ending.lost.cause' : 'ending.unexpected.cause');
      const lost = facts.lost ? '-lost' : '';
      if (facts.erased) {
        return { title, next: T('ending.exchange.erased', {
          cause, written: facts.written, retry: T(`ending.retry.erased${lost}`, { again: AGAIN }) }) };
      }
      return { title, next: T('ending.exchange.kept', { cause, retry: T(`ending.retry.kept${lost}`) }) };
    } },
    { text: 'Exit.', describe: () => ({
      title: T('ending.declined.title'), next: T('ending.declined.next') }) },
    { text: 'Hex-file error.', describe: facts => {
      const { title, why } = fileProblem(facts.size);
      return { title, next: both(why, T('ending.nothing-sent')) };
    } },
    { text: 'Update-file not found.', describe: () => ({
      title: T('ending.unreadable.title'), next: T('ending.unreadable.next') }) },
  ];

  // In the simulated run every ending says that no device was changed.
  const SIMULATED = {
    'FirmWare update OK.': T('ending.simulated.complete'),
    'Firmware update terminated by user.': T('ending.simulated.stopped'),
    'Exit.': T('ending.simulated.declined'),
  };
  const SIMULATION_NEXT = T('ending.simulated.next');

  // What the page says of the port it holds.
  const PORT_TEXT = {
    converter: (vendor, product) => T('port.converter', { ids: `${vendor}:${product}` }),
    other: T('port.other'),
    gone: T('port.gone'),
  };

  // The lines of the versions above the question, from the updater's own
  // (dialogue.cpp), in the page's language; English shows them as they are.
  const VERSION_LINES = [
    [/^Bootloader firmware version: (\S+)$/, version => T('question.bootloader', { version })],
    [/^New main firmware version: (\S+)$/, version => T('question.new', { version })],
    [/^Old main firmware version: (\S+)$/, version => T('question.old', { version })],
    [/^Old main firmware not found\.$/, () => T('question.old-not-found')],
    [/^This firmvare has more early version\.$/, () => T('question.older')],
    [/^This firmvare has identical version\.$/, () => T('question.same')],
  ];

  const $ = id => document.getElementById(id);
  const hasWebSerial = 'serial' in navigator && navigator.serial;

  const state = {
    module: null,
    chosenPort: null,
    // The update file a run on a device takes: {source, name, size, bytes},
    // its source 'picked' or 'dropped' (the user's), or 'published' (the one
    // beside the page, set here only once it has passed its checks). Only
    // this one ever goes to a device.
    chosenFile: null,
    // How many files were picked or dropped, so that a file read late never
    // replaces one taken after it.
    filesTaken: 0,
    // The update published beside the page: null while the page looks for
    // it, false when there is none, else {status, manifest, problem}: status
    // 'checking', 'checked' (the file is the manifest's), 'differs' (it is
    // not: never used) or 'failed' (no manifest that can be read, or no file;
    // the page falls back to the file picker); manifest null when it could
    // not be read.
    published: null,
    // The run under way or last ended: {simulated, file, ids}, its file being
    // the chosen one or, in the simulated run only, the sample (fileForRun()),
    // and ids its port's USB ids (usbIds()), null in the simulated run; once
    // ended, also what the record for support takes from it (ended) and,
    // after Save or Copy, that record (record, a promise of its text).
    run: null,
    port: null,
    running: false,
    // Where the run stands, for the keys: 'question' while it waits for the
    // answer, 'transfer' from "Erase OK." on, 'working' otherwise.
    phase: 'working',
    // When the question appeared (the page's clock; never while it is not
    // shown): a key that went down before it does not answer it.
    questionShownAt: Infinity,
    transferring: false,
    keys: [],
    keyWaiter: null,
    blocks: 0,
    totalBlocks: 0,
    transferStart: 0,
    // When the device took its first block and its latest, for the speed advice.
    firstBlockAt: 0,
    lastBlockAt: 0,
    lastAnnounced: -1,
    wakeLock: null,
    exitCode: null,
  };

  // The console pane: rows of text with a cursor, as a terminal shows them;
  // the transcript keeps every text in order, as a file would.
  const screen = {
    rows: [''],
    column: 0,
    transcript: '',
    reset() {
      this.rows = [''];
      this.column = 0;
      this.transcript = '';
      $('console').textContent = '';
    },
    write(text) {
      this.transcript += text;
      for (const character of text) {
        if (character === '\n') {
          this.rows.push('');
          this.column = 0;
          continue;
        }
        const row = this.rows[this.rows.length - 1];
        this.rows[this.rows.length - 1] =
          row.slice(0, this.column) + character + row.slice(this.column + 1);
        this.column += 1;
      }
      $('console').textContent = this.rows.join('\n');
      if (text.startsWith('Erase OK.')) startTransfer();
    },
    cursorToLineStart() {
      this.column = 0;
    },
    keyWaiting() {
      return state.keys.length > 0;
    },
    // The keys queued and not yet read go unread.
    discardKeys() {
      state.keys = [];
    },
    // The next key that carries a character; others are dropped.
    readKey() {
      state.phase = 'question';
      showQuestion(true);
      return new Promise(resolve => {
        const next = () => {
          while (state.keys.length) {
            const key = state.keys.shift();
            if (key) {
              state.phase = 'working';
              showQuestion(false);
              resolve(key);
              return;
            }
          }
          state.keyWaiter = next;
        };
        next();
      });
    },
  };

  function pressKey(code) {
    if (!state.running) return;
    state.keys.push(code);
    if (state.keyWaiter) {
      const waiter = state.keyWaiter;
      state.keyWaiter = null;
      waiter();
    }
  }

  // Which key presses the run hears, as the character they carry; null for
  // the others, which are left to the page (Tab moves between the buttons,
  // Enter and Space press the focused one). At the question Y and N answer
  // it, pressed after it appeared; during the transfer Escape stops it. A
  // held key's repeats and keys with Ctrl, Alt or Meta never count.
  function keyFor(event) {
    if (event.repeat || event.ctrlKey || event.altKey || event.metaKey) return null;
    if (state.phase === 'question' && /^[ynYN]$/.test(event.key) && event.timeStamp >= state.questionShownAt) {
      return event.key.charCodeAt(0);
    }
    if (state.phase === 'transfer' && event.key === 'Escape') return 27;
    return null;
  }

  const updateFile = {
    // Copies the first bytes of the run's file named path into the core's memory.
    copy(path, dest, capacity) {
      const file = state.running && state.run.file;
      if (!file || file.name !== path) return -1;
      const count = Math.min(capacity, file.bytes.length);
      state.module.HEAPU8.set(file.bytes.subarray(0, count), dest);
      return count;
    },
  };

  // The sample update file of the simulated run: the demo's image, 1.5.
  function sampleFile() {
    const at = state.module._kestrune_sample_file(SAMPLE_IMAGE_LENGTH, 1, 5);
    const length = state.module._kestrune_sample_length();
    return { source: 'sample', name: 'Kestrune.fwu', size: length, bytes: state.module.HEAPU8.slice(at, at + length) };
  }

  // Which update file a run uses. A run on a device takes the chosen file (the
  // user's, or the published one once checked), and nothing else; the
  // simulated run takes that file too when there is one, otherwise the
  // sample, made for that run alone and never kept.
  function fileForRun(simulated) {
    if (state.chosenFile) return state.chosenFile;
    return simulated ? sampleFile() : null;
  }

  // The run's record as the core writes it (web/web_main.cpp): the lines of
  // the console program's --log, a batch at a time, then the status record.
  const runRecord = {
    log: '',
    statusJson: null,
    reset() {
      this.log = '';
      this.statusJson = null;
    },
    lines(text) {
      this.log += text;
    },
    status(json) {
      this.statusJson = json;
    },
  };

  // The port's USB vendor and product ids, four lower-case hex digits each
  // ({vendor, product}), or null for a port without them.
  function usbIds(port) {
    const info = port && port.getInfo ? port.getInfo() : {};
    if (info.usbVendorId === undefined) return null;
    const hex = value => (value || 0).toString(16).padStart(4, '0');
    return { vendor: hex(info.usbVendorId), product: hex(info.usbProductId) };
  }

  // The port as the run's record names it: its USB ids when it has them.
  function portRecordName(ids, simulated) {
    if (simulated) return 'the simulated device';
    return ids ? `usb ${ids.vendor}:${ids.product}` : 'serial port';
  }

  // The run tells the page of every block the device has accepted
  // (web/web_main.cpp); a refused block sent again counts once.
  const transferWatcher = {
    blockDone(acceptedBlocks) {
      if (state.transferring) blocksAccepted(acceptedBlocks);
    },
  };

  // The question with the versions and their notes above it, as the
  // console pane shows them. The focus goes to the question itself, never to
  // Y or N: a key still held from Update, or pressed again, finds no button.
  function showQuestion(shown) {
    $('question').hidden = !shown;
    if (!shown) {
      state.questionShownAt = Infinity;
      return;
    }
    state.questionShownAt = performance.now();
    const list = $('versions');
    list.textContent = '';
    for (const row of screen.rows) {
      if (!/version|firmvare|not found/.test(row) || row.startsWith('Do you')) continue;
      const line = row.trim();
      const known = VERSION_LINES.find(([pattern]) => pattern.test(line));
      const item = document.createElement('li');
      show(item, known ? known[1](line.match(known[0])[1]) : line);
      list.appendChild(item);
    }
    $('question').focus();
  }

  // Y and N as buttons. The browser presses a focused button for a held
  // Enter's every repeat, and the second click of a double click begun on
  // Update can land on one; neither answers. Any other press does (Enter or
  // Space on the button, a click or a touch, a screen reader's activation).
  function wireAnswer(id, code) {
    const button = $(id);
    button.addEventListener('keydown', event => {
      if (event.repeat && (event.key === 'Enter' || event.key === ' ')) event.preventDefault();
    });
    button.addEventListener('click', event => {
      if (event.detail <= 1 && state.phase === 'question') pressKey(code);
    });
  }

  async function startTransfer() {
    state.phase = 'transfer';
    state.transferring = true;
    state.blocks = 0;
    state.transferStart = performance.now();
    state.firstBlockAt = 0;
    state.lastBlockAt = 0;
    state.lastAnnounced = -1;
    $('transfer').hidden = false;
    showProgress(0);
    if ('wakeLock' in navigator) {
      try {
        state.wakeLock = await navigator.wakeLock.request('screen');
      } catch (error) {
        state.wakeLock = null;  // not allowed here: the screen may dim
      }
    }
  }

  function blocksAccepted(count) {
    if (count > state.blocks) {
      state.lastBlockAt = performance.now();
      if (state.blocks === 0) state.firstBlockAt = state.lastBlockAt;
    }
    state.blocks = count;
    const done = Math.min(state.blocks, state.totalBlocks);
    showProgress(Math.floor((done * 100) / state.totalBlocks));
  }

  function showProgress(percent) {
    const done = Math.min(state.blocks, state.totalBlocks);
    const elapsed = (performance.now() - state.transferStart) / 1000;
    $('bar').value = percent;
    show($('bar'), { percent });
    show($('percent'), { percent });
    show($('blocks'), T('transfer.blocks', { done: { number: done }, total: { number: state.totalBlocks } }));
    show($('elapsed'), { seconds: elapsed });
    show($('remaining'), done > 0 ? { seconds: (elapsed / done) * (state.totalBlocks - done) } : '–');
    const tenth = Math.floor(percent / 10);
    if (tenth !== state.lastAnnounced) {
      state.lastAnnounced = tenth;
      show($('announce'), T('transfer.announce', { percent: { percent } }));
    }
  }

  // After a run on a device whose blocks came at the pace of the converter's
  // default latency timer, and whose short answers it held back: how much
  // faster 1 ms would be, and how to set it.
  function showSpeedAdvice() {
    const blocks = Math.min(state.blocks, state.totalBlocks);
    const perBlockMs = blocks > 1 ? (state.lastBlockAt - state.firstBlockAt) / (blocks - 1) : 0;
    const heldMs = moduleHooks.serialLink.quickestAnswerMs();
    const slow = !state.run.simulated && blocks >= ADVICE_MIN_BLOCKS && perBlockMs >= SLOW_BLOCK_MS &&
      heldMs !== null && heldMs >= HELD_ANSWER_MS;
    $('speed-advice').hidden = !slow;
    if (!slow) return;
    const total = (state.totalBlocks * perBlockMs) / 1000;
    const faster = (state.totalBlocks * (perBlockMs - LATENCY_COST_MS)) / 1000;
    show($('speed-figures'), T('speed.figures', {
      block: { ms: perBlockMs },
      'faster-block': { ms: perBlockMs - LATENCY_COST_MS },
      blocks: { number: state.totalBlocks },
      faster: { seconds: faster },
      total: { seconds: total },
      share: { percent: Math.round((100 * (total - faster)) / total) },
    }));
  }

  function showEnding(exitCode) {
    const transcript = screen.transcript;
    const ending = ENDINGS.find(candidate => transcript.includes(candidate.text)) ||
      { describe: () => ({ title: T('ending.other.title'), next: null }) };
    const facts = {
      erased: transcript.includes('Erase OK.'),
      written: T('ending.written', {
        done: { number: Math.min(state.blocks, state.totalBlocks) }, total: { number: state.totalBlocks } }),
      lost: moduleHooks.serialLink.lost(),
      size: state.run.file.size,
    };
    let { title, next } = ending.describe(facts);
    if (state.run.simulated) {
      const simulated = SIMULATED[ending.text];
      title = simulated || title;
      next = simulated || !next ? SIMULATION_NEXT : both(next, SIMULATION_NEXT);
    }
    if (ending.ok) showProgress(100);
    // What belonged to the transfer under way goes.
    for (const id of ['remaining-item', 'abort', 'stop-hint', 'keep-connected']) $(id).hidden = true;
    show($('ending-title'), title);
    show($('ending-next'), next);
    state.run.ok = Boolean(ending.ok);
    showNextStep();
    showSpeedAdvice();
    show($('record-said'), null);
    $('ending').classList.toggle('failed', !ending.ok);
    $('ending').hidden = false;
    show($('announce'), title);
    $('ending').dataset.exitCode = String(exitCode);
  }

  // The maker's words for the page's language (the manifest's "languages"),
  // each falling back to the plain one.
  function makerWords(manifest) {
    const tag = pageTexts.bestMatch([pageTexts.language], Object.keys(manifest.languages));
    const words = (tag && manifest.languages[tag]) || {};
    const step = manifest.nextStep;
    return {
      tag,
      name: words.name !== undefined ? words.name : manifest.name,
      notes: words.notes !== undefined ? words.notes : manifest.notes,
      notesTag: words.notes !== undefined ? tag : null,
      nextStep: step && (words.next_step !== undefined ? words.next_step : step.text),
      nextStepTag: step && words.next_step !== undefined ? tag : null,
      link: step && step.url !== undefined && followableLink(step.url, document.baseURI) ? step.url : null,
    };
  }

  // The maker's next step, after the published update completed on a device
  // (not a file the customer picked instead): its text, always as text, and
  // its link only when it is https: or relative to the page.
  function showNextStep() {
    const published = state.published;
    const manifest = published && published.status === 'checked' && published.manifest;
    const run = state.run;
    const shown = Boolean(run && run.ok && !run.simulated && run.file.source === 'published' && manifest &&
      manifest.nextStep);
    $('next-step').hidden = !shown;
    if (!shown) return;
    const words = makerWords(manifest);
    const place = $('next-step-text');
    if (words.nextStepTag) place.lang = words.nextStepTag;
    else place.removeAttribute('lang');
    if (!words.link) {
      place.textContent = words.nextStep;
      return;
    }
    const link = document.createElement('a');
    link.href = words.link;
    link.target = '_blank';
    link.rel = 'noopener noreferrer';
    link.textContent = words.nextStep;
    place.replaceChildren(link);
  }

  async function run(simulated) {
    if (state.running || !state.module) return;
    const file = fileForRun(simulated);
    if (!file || (!simulated && (file.source === 'sample' || !state.chosenPort))) return;
    if (file.source === 'published' && state.published.status !== 'checked') return;
    state.run = { simulated, file };
    state.port = simulated
      ? createSimulatedPort(state.module, { config: TRY_DEVICE, paced: true })
      : state.chosenPort;
    state.run.ids = simulated ? null : usbIds(state.port);
    const imageLength = Math.max(file.bytes.length - TRAILER_SIZE, 0);
    state.totalBlocks = Math.max(Math.ceil(imageLength / BLOCK_SIZE), 1);
    state.keys = [];
    state.keyWaiter = null;
    state.phase = 'working';
    state.running = true;
    state.transferring = false;
    state.exitCode = null;
    screen.reset();
    showRun(simulated, file);
    $('setup').hidden = true;
    $('ending').hidden = true;
    $('transfer').hidden = true;
    for (const id of ['remaining-item', 'abort', 'stop-hint']) $(id).hidden = false;
    // A simulated run involves no device to keep connected.
    $('keep-connected').hidden = simulated;
    $('bar').value = 0;
    runRecord.reset();
    const startedAt = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
    const exitCode = await state.module.ccall('kestrune_run_update', 'number', ['string', 'string', 'string'],
      [file.name, portRecordName(state.run.ids, simulated), startedAt], { async: true });
    state.running = false;
    state.phase = 'working';
    state.transferring = false;
    state.exitCode = exitCode;
    showQuestion(false);
    if (state.wakeLock) {
      state.wakeLock.release().catch(() => {});
      state.wakeLock = null;
    }
    if (!simulated && moduleHooks.serialLink.lost()) forgetPort(state.port);
    // What the record for support tells of the run, as it was at its ending
    // ("Start again" clears the console pane). The record itself, with the
    // file's SHA-256, is made only when it is saved or copied.
    state.run.ended = {
      transcript: screen.transcript,
      log: runRecord.log,
      statusJson: runRecord.statusJson,
      manifest: state.published && state.published.manifest,
    };
    showEnding(exitCode);
  }

  // What the run uses, on screen from its start to its ending: the port, the
  // file, and for the simulated run a mark that says so.
  function showRun(simulated, file) {
    $('simulation-mark').hidden = !simulated;
    show($('run-port'), simulated ? T('run.port.simulated') : state.portText);
    const manifest = file.source === 'published' && state.published.manifest;
    show($('run-file'), file.source === 'sample'
      ? T('run.file.sample', { size: { bytes: file.size } })
      : manifest ? T('run.file.published', {
        name: makerWords(manifest).name, version: manifest.version, file: file.name, size: { bytes: file.size } })
        : FILE_TEXT.described(file.name, file.size));
    $('run-info').hidden = false;
  }

  // Takes the first of the files picked or dropped, and says so when there
  // were more.
  // Judges the file at once with the updater's own loader (web/web_main.cpp),
  // as the run will: its version, or its problem, shows before a port is
  // chosen. A file the loader refuses can still run, and ends as the console
  // program does ("Hex-file error."), before any port is opened.
  async function takeFile(files, source) {
    const file = files && files[0];
    if (!file || !filePickable() || !state.module) return;
    const taking = ++state.filesTaken;
    // The core reads no more than its capacity, as the console program does.
    const bytes = new Uint8Array(await file.slice(0, IMAGE_CAPACITY).arrayBuffer());
    if (taking !== state.filesTaken) return;  // a later file was taken meanwhile
    const version = loadedVersion(bytes);
    state.chosenFile = { source, name: file.name, size: file.size, bytes, whole: file };
    const described = FILE_TEXT.described(file.name, file.size);
    const carried = version ? FILE_TEXT.carries(described, version) : described;
    const taken = state.published && state.published.status === 'checked' ? FILE_TEXT.instead(carried) : carried;
    show($('file-name'), files.length > 1 ? FILE_TEXT.firstOf(files.length, taken) : taken);
    const problem = !version && fileProblem(file.size);
    $('file-problem').hidden = !problem;
    show($('file-problem'), problem ? both(problem.title, problem.why) : null);
    refreshStart();
  }

  // The version the file's bytes carry ("1.5"), or null when the loader
  // refuses them.
  function loadedVersion(bytes) {
    const module = state.module;
    const at = module._malloc(Math.max(bytes.length, 1));
    module.HEAPU8.set(bytes, at);
    const carried = module._kestrune_check_file(at, bytes.length);
    module._free(at);
    return carried < 0 ? null : `${carried >> 8}.${carried & 255}`;
  }

  // Whether the user may pick a file: on a page without a published update,
  // when the published one cannot be had, or when its manifest allows it.
  function filePickable() {
    const published = state.published;
    if (published === null) return false;
    return !published || published.status === 'failed' || published.manifest.allowPickedFile;
  }

  // What can be pressed: nothing until the core has loaded and the page knows
  // whether an update is published with it; then the port only while there
  // is a file that a run may use (a published file that is not the one
  // described leaves none, unless the user may pick one), and Update once
  // the port and the file are chosen.
  function refreshStart() {
    const settled = Boolean(state.module) && state.published !== null;
    const pickable = settled && filePickable();
    const published = state.published && state.published.status === 'checked';
    $('file-input').disabled = !pickable;
    $('choose-port').disabled = !(settled && hasWebSerial && (pickable || published));
    $('start').disabled = !(settled && state.chosenPort && state.chosenFile);
  }

  // The ports whose going away the page listens for.
  const watchedPorts = new WeakSet();

  async function choosePort() {
    let port;
    try {
      port = await navigator.serial.requestPort({ filters: [{ usbVendorId: 0x0403 }] });
    } catch (error) {
      return;  // the chooser was closed without a choice
    }
    state.chosenPort = port;
    if (!watchedPorts.has(port)) {
      watchedPorts.add(port);
      port.addEventListener('disconnect', () => forgetPort(port));
    }
    const ids = usbIds(port);
    state.portText = ids ? PORT_TEXT.converter(ids.vendor, ids.product) : PORT_TEXT.other;
    show($('port-name'), state.portText);
    refreshStart();
  }

  // A port that went away (unplugged, or lost during a run) is no longer the
  // chosen one: Update waits for a port chosen again, which opens as it
  // should once the device is back, where the old one would only fail.
  function forgetPort(port) {
    if (!port || state.chosenPort !== port) return;
    state.chosenPort = null;
    show($('port-name'), PORT_TEXT.gone);
    refreshStart();
  }

  // Why a published update cannot be used, in words for the user: the text
  // (in the page's language) as the error's why.
  class PublishedProblem extends Error {
    constructor(why) {
      super(why.key);
      this.why = why;
    }
  }

  // The manifest's broken rule (readPublishedManifest, web/published_manifest.js)
  // in words.
  const MANIFEST_PROBLEM = {
    json: () => T('published.why.not-json'),
    object: () => T('published.why.no-object'),
    format: () => T('published.why.no-format'),
    later: ({ format }) => T('published.why.later-format', { format, known: MANIFEST_FORMAT }),
    member: ({ key }) => T('published.why.invalid-member', { member: key }),
    outside: ({ file }) => T('published.why.outside', { file: JSON.stringify(file) }),
  };

  function readManifest(manifestText) {
    const { manifest, problem } = readPublishedManifest(manifestText);
    if (problem) throw new PublishedProblem(MANIFEST_PROBLEM[problem.rule](problem));
    return manifest;
  }

  // The published file, at most one byte more than the manifest's size (a
  // longer file is not the one described, however long it is), fetched by
  // its name and the digest it should have (the service worker keeps it
  // under that digest, and caches on the way tell the versions apart).
  async function fetchPublished(manifest) {
    const failed = () => new PublishedProblem(T('published.why.file-not-fetched', { file: manifest.file }));
    let response;
    try {
      response = await fetch(`${encodeURIComponent(manifest.file)}?sha256=${manifest.sha256}`);
    } catch (error) {
      throw failed();
    }
    if (!response.ok) {
      throw new PublishedProblem(T('published.why.file-status', { status: response.status, file: manifest.file }));
    }
    const bytes = new Uint8Array(manifest.size + 1);
    let length = 0;
    try {
      const reader = response.body.getReader();
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        bytes.set(value.subarray(0, bytes.length - length), length);
        length += value.length;
        if (length > manifest.size) {
          reader.cancel().catch(() => {});
          break;
        }
      }
    } catch (error) {
      throw failed();
    }
    return { bytes: bytes.subarray(0, Math.min(length, manifest.size)), length };
  }

  async function sha256Hex(bytes) {
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
    return Array.from(digest, byte => byte.toString(16).padStart(2, '0')).join('');
  }

  // How the fetched file differs from the manifest's description, or null.
  async function differenceFrom(manifest, { bytes, length }) {
    if (length > manifest.size) return T('published.why.longer', { size: { bytes: manifest.size } });
    if (length < manifest.size) {
      return T('published.why.shorter', { length: { bytes: length }, size: { number: manifest.size } });
    }
    if ((await sha256Hex(bytes)) !== manifest.sha256) return T('published.why.sha256');
    const carried = length >= TRAILER_SIZE ? `${bytes[length - 4]}.${bytes[length - 3]}` : null;
    if (carried !== manifest.version) {
      return T('published.why.version', { carried: carried || T('published.why.no-version'), version: manifest.version });
    }
    return null;
  }

  // Looks for the update published beside the page and checks its file. A
  // site without manifest.json (it answers 404) publishes none: the page is
  // then the general one.
  async function loadPublished() {
    let response;
    try {
      response = await fetch('manifest.json', { cache: 'no-cache' });
    } catch (error) {
      return { status: 'failed', manifest: null, problem: T('published.why.manifest-not-fetched') };
    }
    if (response.status === 404) return false;
    let manifest = null;
    try {
      if (!response.ok) throw new PublishedProblem(T('published.why.manifest-status', { status: response.status }));
      if (!window.crypto || !crypto.subtle) throw new PublishedProblem(T('published.why.no-https'));
      manifest = readManifest(await response.text());
      showPublished({ status: 'checking', manifest });
      const fetched = await fetchPublished(manifest);
      const difference = await differenceFrom(manifest, fetched);
      if (difference) return { status: 'differs', manifest, problem: difference };
      state.chosenFile = { source: 'published', name: manifest.file, size: manifest.size, bytes: fetched.bytes };
      return { status: 'checked', manifest };
    } catch (error) {
      if (!(error instanceof PublishedProblem)) throw error;
      return { status: 'failed', manifest, problem: error.why };
    }
  }

  // The published update as the page stands: what the manifest describes,
  // the file's check, and one message when it cannot be used.
  function showPublished(published) {
    if (!published) return;
    const { status, manifest, problem } = published;
    const problemShown = $('published-problem');
    problemShown.hidden = !problem;
    if (status === 'differs') {
      const differs = T('published.problem.differs', { problem });
      show(problemShown, manifest.allowPickedFile ? both(differs, T('published.problem.differs-own-file')) : differs);
    } else if (problem) {
      show(problemShown, T('published.problem.unusable', { problem }));
    }
    // The file picker as on a page without a published update, unless there
    // is a manifest to show that does not allow it.
    const described = Boolean(manifest) && status !== 'failed';
    const pickable = !described || manifest.allowPickedFile;
    $('published').hidden = !described;
    $('published-file').hidden = !described;
    $('drop-zone').hidden = !pickable;
    show($('file-heading'), T(!described ? 'step.file.choose'
      : pickable ? 'step.file.published-or-own' : 'step.file.published'));
    show($('file-name'), T(described && pickable ? 'file.own-or-drop' : 'file.drop'));
    if (!described) return;
    $('published-version').textContent = manifest.version;
    showMakerWords(manifest);
    show($('published-file'), {
      checking: T('published.checking', { file: manifest.file }),
      checked: T('published.checked', { file: manifest.file, size: { bytes: manifest.size } }),
      differs: T('published.differs', { file: manifest.file }),
    }[status]);
  }

  // The published update's name and notes in the page's language, as text.
  function showMakerWords(manifest) {
    if (!manifest) return;
    const words = makerWords(manifest);
    $('published-name').textContent = words.name;
    $('published-notes').textContent = words.notes;
    $('published-notes').hidden = words.notes === '';
    if (words.notesTag) $('published-notes').lang = words.notesTag;
    else $('published-notes').removeAttribute('lang');
  }

  // The record for support of the run that ended: one text, the same for
  // Save and Copy, in English for whoever reads it at the maker's (its
  // format: docs/web.md, "The record for support"). It holds only what is
  // listed there, and the page sends it nowhere. Made when first asked for,
  // from what the run kept at its ending and the file's bytes.
  async function supportRecord() {
    const run = state.run;
    const { file, ended } = run;
    const oneLine = value => String(value).replace(/[\u0000-\u001f\u007f]/g, '?');
    // The page holds only the first bytes of a file too large to update;
    // the whole of it is read again, and it may be gone by now.
    let bytes = file.bytes;
    let digest = 'SHA-256 not known: the file could not be read again';
    try {
      if (file.whole && file.whole.size !== file.bytes.length) bytes = new Uint8Array(await file.whole.arrayBuffer());
    } catch (error) {
      bytes = null;
    }
    if (bytes) {
      try {
        digest = `SHA-256 ${await sha256Hex(bytes)}`;
      } catch (error) {
        digest = 'SHA-256 not known: the page is not served over HTTPS';
      }
    }
    const port = run.simulated ? 'the simulated device built into the page'
      : run.ids ? `USB vendor ${run.ids.vendor}, product ${run.ids.product}` : 'a serial port without USB ids';
    const manifest = !ended.manifest ? 'none'
      : `version ${ended.manifest.version}, ${file.source === 'published' ? 'the file published with it'
        : 'not the file the run took'}`;
    const { transcript } = ended;
    const lines = ended.log.split('\n').slice(0, -1);
    return [
      'kestrune-update: a record for support',
      `page: kestrune-update ${state.module.UTF8ToString(state.module._kestrune_version())}, the web page`,
      `browser: ${oneLine(navigator.userAgent)}`,
      `port: ${port}`,
      `file: ${oneLine(file.name)}, ${file.size} bytes, ${digest}`,
      `manifest: ${manifest}`,
      `status: ${(ended.statusJson || 'null').trimEnd()}`,
      '',
      `transcript: ${new TextEncoder().encode(transcript).length} bytes, the updater's own words, byte for byte`,
      `${transcript}`,
      'end of transcript',
      '',
      `log: ${lines.length} lines, as kestrune-update --log writes them`,
      ...lines,
      'end of log',
      '',
    ].join('\n');
  }

  // The record's file name, with the time it was saved.
  function recordFileName() {
    const now = new Date();
    const two = value => String(value).padStart(2, '0');
    return `kestrune-update-record-${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}-` +
      `${two(now.getHours())}${two(now.getMinutes())}${two(now.getSeconds())}.txt`;
  }

  // Save and Copy share one record of the run.
  function recordOfRun() {
    state.run.record = state.run.record || supportRecord();
    return state.run.record;
  }

  async function saveRecord() {
    const record = await recordOfRun();
    const address = URL.createObjectURL(new Blob([record], { type: 'text/plain;charset=utf-8' }));
    const link = document.createElement('a');
    link.href = address;
    link.download = recordFileName();
    link.hidden = true;
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(address), 60000);
  }

  async function copyRecord() {
    try {
      await navigator.clipboard.writeText(await recordOfRun());
      show($('record-said'), T('record.copied'));
    } catch (error) {
      show($('record-said'), T('record.not-copied'));
    }
  }

  // Keeps the page, its core and the published update for use with no
  // network (service-worker.js). Without it the page still works online.
  function keepForOffline() {
    if (!('serviceWorker' in navigator)) return;
    navigator.serviceWorker.register('service-worker.js').catch(() => {});
  }

  function wire() {
    if (!hasWebSerial) $('no-serial').hidden = false;
    $('choose-port').addEventListener('click', choosePort);
    $('file-input').addEventListener('change', event => takeFile(event.target.files, 'picked'));
    const zone = $('drop-zone');
    zone.addEventListener('dragover', event => { event.preventDefault(); zone.classList.add('over'); });
    zone.addEventListener('dragleave', () => zone.classList.remove('over'));
    zone.addEventListener('drop', event => {
      event.preventDefault();
      zone.classList.remove('over');
      takeFile(event.dataTransfer.files, 'dropped');
    });
    $('start').addEventListener('click', () => run(false));
    $('try').addEventListener('click', () => run(true));
    wireAnswer('answer-yes', 'Y'.charCodeAt(0));
    wireAnswer('answer-no', 'N'.charCodeAt(0));
    $('abort').addEventListener('click', () => { if (state.phase === 'transfer') pressKey(27); });
    $('save-record').addEventListener('click', saveRecord);
    $('copy-record').addEventListener('click', copyRecord);
    // A change of language shows the maker's words and the next step in it.
    pageTexts.onChange(() => {
      if (state.published) showMakerWords(state.published.manifest);
      showNextStep();
    });
    // A new start: the previous run's transcript goes with its ending, so
    // that nothing of it (a simulated run's above all) stands there as if
    // it were the next run's.
    $('again').addEventListener('click', () => {
      screen.reset();
      $('ending').hidden = true;
      $('run-info').hidden = true;
      $('transfer').hidden = true;
      $('setup').hidden = false;
      refreshStart();
    });
    document.addEventListener('keydown', event => {
      if (!state.running) return;
      const code = keyFor(event);
      if (code === null) return;
      event.preventDefault();
      pressKey(code);
    });
    window.addEventListener('beforeunload', event => {
      if (!state.running) return;
      event.preventDefault();
      event.returnValue = '';
    });
  }

  const moduleHooks = { screen, updateFile, transferWatcher, runRecord };
  moduleHooks.serialLink = createSerialLink(moduleHooks, () => state.port);

  wire();
  const texts = pageTexts.start();
  const published = loadPublished().catch(error => ({ status: 'failed', manifest: null, problem: String(error) }))
    .then(result => {
      state.published = result;
      showPublished(result);
      refreshStart();
    });
  // For the browser tests: the page's state and the core once loaded.
  window.kestrunePage = {
    state,
    screen,
    texts: pageTexts,
    // The buttons wait for the core and for the published update's check:
    // until both are done, nothing can run.
    ready: Promise.all([createKestrune(moduleHooks).then(module => {
      state.module = module;
      $('loading').hidden = true;
      $('try').disabled = false;
      refreshStart();
      return module;
    }), published, texts]).then(([module]) => {
      document.body.dataset.ready = 'yes';
      keepForOffline();
      return module;
    }, error => {
      show($('loading'), T('page.loading-failed'));
      $('loading').setAttribute('role', 'alert');
      throw error;
    }),
  };
})();
