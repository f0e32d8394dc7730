'use strict';
// The web page in headless Chromium: the updater's core in WebAssembly behind
// the page, its Web Serial driver against a stand-in navigator.serial whose
// port's far end is the simulated device (with the awkward timings of a real
// port where a case asks for them), the driver alone against a scripted port,
// the page without Web Serial, and the page with an update published beside
// it (its manifest written by kestrune-pack), online and offline. axe-core
// checks every state it reaches.
//
//   KESTRUNE_PACK=kestrune-pack node browser_test.js BUILD_DIR EXPECTED_TRANSCRIPT [--only PATTERN] [--pictures DIR]
//
// Prints the browser's name and version, one line per case, a few figures,
// then "N passed, M failed"; exits 1 when a case failed. --only runs the
// cases whose names match PATTERN (a regular expression). The pictures of
// the page's guides (start, question, transfer, ending: docs/web.md; the
// published page: docs/publishing.md) land in DIR, by default in
// BUILD_DIR/screenshots.
const childProcess = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const options = { only: null, pictures: null, positional: [] };
for (let index = 2; index < process.argv.length; index += 1) {
  const argument = process.argv[index];
  if (argument === '--only') options.only = new RegExp(process.argv[++index]);
  else if (argument === '--pictures') options.pictures = path.resolve(process.argv[++index]);
  else options.positional.push(argument);
}
const buildDir = path.resolve(options.positional[0] || 'build/web');
const expectedTranscript = fs.readFileSync(options.positional[1], 'latin1');
const pictures = options.pictures || path.join(buildDir, 'screenshots');
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const WAIT_MS = 20000;

// The device of the demo: bootloader 2.1 holding the main firmware 1.4.
const OLDER_DEVICE = 'bootloader_version 2.1\nfirmware_version 1.4\nerase_time 1500ms\nblock_write_time 4ms\n';
const QUICK_ERASE = 'erase_time 100ms\n';
const DEMO_IMAGE_LENGTH = 56 * 1024;
const VERSION_LINES = 'Bootloader firmware version: 2.1\nNew main firmware version: 1.5\nOld main firmware version: 1.4\n';

const TYPES = {
  '.svg': 'image/svg+xml', '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm',
  '.webmanifest': 'application/manifest+json', '.json': 'application/json', '.fwu': 'application/octet-stream',
};

// Serves the build folder's page files (its languages in lang/) on localhost and remembers every
// request, so that a case can tell that nothing else was asked for. A case
// may hold back the core's .wasm for a while (site.wasmMs), publish files
// beside the page or serve other bytes in place of a page file
// (site.published: name to bytes, or to an HTTP status), or take the site off
// the network (site.down: every connection is dropped).
function serve(folder, site) {
  const requests = [];
  const server = http.createServer((request, response) => {
    if (site.down) {
      request.socket.destroy();
      return;
    }
    const name = decodeURIComponent(new URL(request.url, 'http://localhost').pathname).replace(/^\/+/, '') || 'index.html';
    requests.push(name);
    const published = site.published[name];
    if (typeof published === 'number') {
      response.writeHead(published);
      response.end();
      return;
    }
    const file = path.join(folder, name);
    const type = TYPES[path.extname(file)];
    if (!type || ![folder, path.join(folder, 'lang')].includes(path.dirname(file)) ||
      !(published || fs.existsSync(file))) {
      response.writeHead(404);
      response.end();
      return;
    }
    const send = () => {
      response.writeHead(200, { 'Content-Type': type });
      response.end(published || fs.readFileSync(file));
    };
    if (name.endsWith('.wasm') && site.wasmMs) setTimeout(send, site.wasmMs);
    else send();
  });
  return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve({ server, requests })));
}

// Update files and their manifests as a maker publishes them, made by
// kestrune-pack: the demo's file (1.5, with notes in odd characters), the
// same image carrying 1.6, a 1.5 file one block longer, one that allows a
// picked file, and a small one with the maker's words in German and a next
// step.
const NOTES = 'Erases 30 % faster.\nThe keys <Y> & <N> answer at once \u2014 "sofort", f\u00fcr alle.\n';
const GERMAN_NOTES = 'L\u00f6scht <b>30 %</b> schneller & "sicher".\n<script>alert(1)</script> \u{1F527}\u200f\n';
const GERMAN_PLAIN_NOTES = 'L\u00f6scht 30 % schneller.\nDie Tasten Y und N antworten sofort.\n';
const NEXT_STEP = 'Now open the device\'s settings page.';
const GERMAN_NEXT_STEP = '\u00d6ffnen Sie jetzt die <i>Einstellungsseite</i> des Ger\u00e4ts.';
const GERMAN_PLAIN_NEXT_STEP = '\u00d6ffnen Sie jetzt die Einstellungsseite des Ger\u00e4ts.';
function publications() {
  const pack = process.env.KESTRUNE_PACK;
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-published-'));
  const run = args => childProcess.execFileSync(pack, args);
  fs.writeFileSync(path.join(folder, 'notes.txt'), NOTES);
  fs.writeFileSync(path.join(folder, 'notes.de.txt'), GERMAN_NOTES);
  fs.writeFileSync(path.join(folder, 'plain-notes.de.txt'), GERMAN_PLAIN_NOTES);
  const publish = (label, imageLength, version, extra = []) => {
    fs.mkdirSync(path.join(folder, label));
    const file = path.join(folder, label, 'Kestrune.fwu');
    run(['sample', String(imageLength), version, file]);
    const manifest = run(['manifest', file, '--name', 'Kestrune main firmware', '--notes',
      path.join(folder, 'notes.txt'), ...extra]);
    return { file: fs.readFileSync(file), manifest };
  };
  const made = {
    v15: publish('v15', DEMO_IMAGE_LENGTH, '1.5'),
    v16: publish('v16', DEMO_IMAGE_LENGTH, '1.6'),
    longer: publish('longer', DEMO_IMAGE_LENGTH + 512, '1.5'),
    pickable: publish('pickable', 4096, '1.5', ['--allow-picked-file']),
  };
  // The same small file with the maker's words in German and a next step:
  // notes in odd characters, or plain ones for the guide's pictures.
  for (const [label, notes, nextStep] of [['worded', 'notes.de.txt', GERMAN_NEXT_STEP],
    ['wordedPlainly', 'plain-notes.de.txt', GERMAN_PLAIN_NEXT_STEP]]) {
    made[label] = publish(label, 4096, '1.5', ['--name-for', 'de', 'Kestrune-Hauptfirmware', '--notes-for', 'de',
      path.join(folder, notes), '--next-step-text', NEXT_STEP, '--next-step-url',
      'https://example.com/kestrune/settings', '--next-step-text-for', 'de', nextStep]);
  }
  fs.rmSync(folder, { recursive: true });
  return made;
}

// Puts a stand-in navigator.serial in place before the page's scripts run:
// its port is a simulated port (web/sim_port.js) with the given options,
// behind the awkward ways of a real port when the options name them:
//   greeting   bytes the port hands over first at every opening, as from a
//              device that talks while the port opens
//   hold       {baud, after, pauseMs}: at the first opening at that speed,
//              the bytes after the first `after` come pauseMs later
//   stallWrite {size, ms}: the first write of that size resolves ms later;
//              its bytes reach the device then
//   vanishAtWrite  n: the n-th 512-byte write fails as the port vanishes
//   refuseOpen every opening fails, as for a port another program holds
function standInSerial(options) {
  const { greeting = null, hold = null, stallWrite = null, vanishAtWrite = 0, refuseOpen = false, ...simOptions } = options;
  const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));
  const lostError = () => new DOMException('The device has been lost.', 'NetworkError');

  function awkward(inner) {
    let readable = null;
    let writable = null;
    let innerReader = null;
    let readController = null;
    let blockWrites = 0;
    let holding = hold;
    let stalling = stallWrite;
    let gone = false;
    const port = Object.create(inner);
    Object.defineProperties(port, {
      readable: { get: () => readable },
      writable: { get: () => writable },
      opened: { get: () => inner.opened },
    });
    port.open = async openOptions => {
      if (refuseOpen || gone) {
        inner.calls.push('open refused');
        throw new DOMException('Failed to open serial port.', 'NetworkError');
      }
      await inner.open(openOptions);
      innerReader = inner.readable.getReader();
      const innerWriter = inner.writable.getWriter();
      let greet = greeting && Uint8Array.from(greeting);
      let delivered = 0;
      const split = holding && holding.baud === openOptions.baudRate ? holding : null;
      if (split) holding = null;
      readable = new ReadableStream({
        start(controller) { readController = controller; },
        async pull(controller) {
          if (greet) {
            controller.enqueue(greet);
            greet = null;
            return;
          }
          const { value, done } = await innerReader.read();
          if (done || gone) return;
          if (split && delivered < split.after && delivered + value.length > split.after) {
            const first = split.after - delivered;
            controller.enqueue(value.slice(0, first));
            await sleep(split.pauseMs);
            controller.enqueue(value.slice(first));
          } else {
            controller.enqueue(value);
          }
          delivered += value.length;
        },
        cancel() { return innerReader.cancel(); },
      }, { highWaterMark: 0 });
      writable = new WritableStream({
        async write(bytes) {
          if (gone) throw lostError();
          if (bytes.length === 512) blockWrites += 1;
          if (vanishAtWrite && blockWrites === vanishAtWrite) {
            gone = true;
            inner.calls.push('vanished');
            await sleep(20);
            readController.error(lostError());
            throw lostError();
          }
          if (stalling && bytes.length === stalling.size) {
            const ms = stalling.ms;
            stalling = null;
            await sleep(ms);
          }
          await innerWriter.write(bytes);
        },
      });
    };
    port.close = async () => {
      try { innerReader.releaseLock(); } catch (error) { /* still reading */ }
      readable = null;
      writable = null;
      await inner.close();
    };
    return port;
  }

  const plain = !greeting && !hold && !stallWrite && !vanishAtWrite && !refuseOpen;
  window.standInRequests = 0;
  const standIn = {
    async requestPort() {
      window.standInRequests += 1;
      const simulated = createSimulatedPort(window.kestrunePage.state.module, simOptions);
      const port = plain ? simulated : awkward(simulated);
      // A port's events, as a Web Serial port has them: a case sends its
      // "disconnect" as the browser does when the converter is unplugged.
      const events = new EventTarget();
      for (const method of ['addEventListener', 'removeEventListener', 'dispatchEvent']) {
        port[method] = events[method].bind(events);
      }
      window.standInPort = port;
      return port;
    },
    async getPorts() { return window.standInPort ? [window.standInPort] : []; },
    addEventListener() {},
    removeEventListener() {},
  };
  Object.defineProperty(Navigator.prototype, 'serial', { configurable: true, get() { return standIn; } });
}

function withoutSerial() {
  delete Navigator.prototype.serial;
}

// For the driver's own cases: a port whose far end a case scripts (bytes sent
// at chosen times, writes that stall, a port that vanishes or refuses to
// open), and the page's Web Serial link over it with a heap of its own.
function scriptedPorts() {
  const lostError = () => new DOMException('The device has been lost.', 'NetworkError');
  window.makeScriptedPort = ({ greeting = [], refuseOpen = false, stallWritesMs = [] } = {}) => {
    const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));
    let controller = null;
    let writes = 0;
    let gone = false;
    const port = {
      received: [],
      opened: false,
      readable: null,
      writable: null,
      async open() {
        if (refuseOpen) throw new DOMException('Failed to open serial port.', 'NetworkError');
        if (port.opened) throw new DOMException('The port is already open.', 'InvalidStateError');
        port.opened = true;
        port.readable = new ReadableStream({
          start(readController) {
            controller = readController;
            if (greeting.length) controller.enqueue(Uint8Array.from(greeting));
          },
        });
        port.writable = new WritableStream({
          async write(bytes) {
            const stall = stallWritesMs[writes] || 0;
            writes += 1;
            if (stall) await sleep(stall);
            if (gone) throw lostError();
            port.received.push(bytes.length);
          },
        });
      },
      async close() {
        port.opened = false;
        try { controller.close(); } catch (error) { /* cancelled already */ }
      },
      send(bytes, ms = 0) {
        setTimeout(() => { if (port.opened && !gone) controller.enqueue(Uint8Array.from(bytes)); }, ms);
      },
      // Bytes the port holds from now on, not yet taken by its reader.
      holdNow(bytes) {
        controller.enqueue(Uint8Array.from(bytes));
      },
      vanish(ms = 0) {
        setTimeout(() => {
          gone = true;
          controller.error(lostError());
        }, ms);
      },
    };
    return port;
  };
  window.makeLink = port => {
    const heap = new Uint8Array(4096);
    return { heap, link: createSerialLink({ HEAPU8: heap }, () => port) };
  };
  // A link over a new scripted port, opened and configured as the core does.
  window.openedLink = async portOptions => {
    const port = makeScriptedPort(portOptions);
    const { link, heap } = makeLink(port);
    await link.open();
    await link.configure(115200, 8, 1, 0, 0);
    await link.purge();
    return { port, link, heap };
  };
  // The result of call() and the milliseconds it took.
  window.timed = async call => {
    const started = performance.now();
    const value = await call();
    return { value, elapsed: performance.now() - started };
  };
}

async function openPage(browser, address, {
  standIn = null, noSerial = false, colorScheme = 'light', waitReady = true, viewport = { width: 900, height: 900 },
  locale = 'en-US',
} = {}) {
  const context = await browser.newContext({ viewport, colorScheme, locale });
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', error => problems.push(String(error)));
  // The published update's files may be missing or refused: the browser says
  // so, and the page handles it.
  const published = /\/(manifest\.json|Kestrune\.fwu)(\?|$)/;
  page.on('console', message => {
    if (message.type() !== 'error') return;
    if (/^Failed to load resource/.test(message.text()) && published.test(message.location().url)) return;
    problems.push(message.text());
  });
  if (standIn) await page.addInitScript(standInSerial, standIn);
  if (noSerial) await page.addInitScript(withoutSerial);
  await page.addInitScript(scriptedPorts);
  await page.goto(address);
  if (waitReady) await page.waitForSelector('body[data-ready="yes"]', { timeout: WAIT_MS });
  return { context, page, problems };
}

// An update file made by the page's own tool: the sample image, version 1.5.
async function sampleFile(page, imageLength, [major, minor] = [1, 5]) {
  const base64 = await page.evaluate(([length, versionMajor, versionMinor]) => {
    const module = window.kestrunePage.state.module;
    const at = module._kestrune_sample_file(length, versionMajor, versionMinor);
    const bytes = module.HEAPU8.subarray(at, at + module._kestrune_sample_length());
    let text = '';
    for (let start = 0; start < bytes.length; start += 8192) {
      text += String.fromCharCode(...bytes.subarray(start, start + 8192));
    }
    return btoa(text);
  }, [imageLength, major, minor]);
  return Buffer.from(base64, 'base64');
}

async function pickFile(page, bytes) {
  await page.setInputFiles('#file-input', { name: 'Kestrune.fwu', mimeType: 'application/octet-stream', buffer: bytes });
  await page.waitForFunction(() => (window.kestrunePage.state.chosenFile || {}).source === 'picked');
}

async function startWithStandIn(page, bytes) {
  await page.click('#choose-port');
  await pickFile(page, bytes);
  await page.waitForSelector('#start:not([disabled])');
  await page.click('#start');
}

async function waitForQuestion(page) {
  await page.waitForSelector('#question:not([hidden])', { timeout: WAIT_MS });
}

// "Try it without a device" as fast as the simulated device can go: the
// page's own run is paced at the line's speed, which a case need not wait for.
async function unpacedTrial(page) {
  await page.evaluate(() => {
    const original = window.createSimulatedPort;
    window.createSimulatedPort = (module, simOptions) => original(module, { ...simOptions, paced: false });
  });
}

async function waitForEnding(page) {
  await page.waitForSelector('#ending:not([hidden])', { timeout: WAIT_MS });
  return page.evaluate(() => {
    const port = window.standInPort || window.kestrunePage.state.port;
    const shown = id => {
      const element = document.getElementById(id);
      return Boolean(element && element.offsetParent !== null);
    };
    return {
      transcript: window.kestrunePage.screen.transcript,
      exitCode: window.kestrunePage.state.exitCode,
      bar: document.getElementById('bar').value,
      title: document.getElementById('ending-title').textContent,
      next: document.getElementById('ending-next').textContent,
      advice: shown('speed-advice') ? document.getElementById('speed-advice').textContent : '',
      stale: ['remaining', 'abort', 'stop-hint', 'keep-connected'].filter(shown),
      text: document.body.innerText,
      calls: port ? port.calls : [],
      portOpen: port ? port.opened : false,
      blocksWritten: port ? port.blocksWritten() : 0,
    };
  });
}

async function flashHolds(page, image) {
  return page.evaluate(bytes => {
    const port = window.standInPort || window.kestrunePage.state.port;
    return port.flashHolds(new Uint8Array(bytes));
  }, Array.from(image));
}

// A picture of the whole page for the guide, PNG.
async function picture(page, name) {
  await page.screenshot({ path: path.join(pictures, `${name}.png`), fullPage: true });
}

function expect(condition, message) {
  if (!condition) throw new Error(message);
}

function expectEnding(result, tail, exitCode) {
  expect(result.transcript.endsWith(tail), `the transcript ends ${JSON.stringify(result.transcript.slice(-60))}`);
  expect(result.exitCode === exitCode, `exit code ${result.exitCode}, expected ${exitCode}`);
  expect(!result.portOpen, 'the port is still open');
}

// The ending shows no item of the transfer that no longer holds.
function expectNoStaleItems(result) {
  expect(result.stale.length === 0, `the ending still shows ${result.stale.join(', ')}`);
}

// axe-core in the page as it stands: no violation of any rule. The states
// checked are listed at the end of the run.
const accessibleStates = new Set();
async function expectAccessible(page, where) {
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const results = await window.axe.run(document, { resultTypes: ['violations'] });
    return results.violations.map(violation =>
      `${violation.id} (${violation.nodes.map(node => node.target.join(' ')).join(', ')})`);
  });
  expect(violations.length === 0, `axe at ${where}: ${violations.join('; ')}`);
  accessibleStates.add(where);
}

const COMPLETED = '\nFirmWare update OK.\nPress any key to exit.';
const FAILED = '\nData exchange error.\nPress any key to exit.';
const ABORTED = '\nFirmware update terminated by user.';

// A complete update through the stand-in port, transcript, bar and flash.
async function completeUpdate(page, { imageLength, accessible = false }) {
  const file = await sampleFile(page, imageLength);
  await startWithStandIn(page, file);
  await page.waitForSelector('#question:not([hidden])', { timeout: WAIT_MS });
  if (accessible) await expectAccessible(page, 'the question');
  await page.click('#answer-yes');
  const result = await waitForEnding(page);
  expectEnding(result, COMPLETED, 1);
  expect(result.bar === 100, `the bar shows ${result.bar}`);
  expect(await flashHolds(page, file.subarray(0, file.length - 4)), 'the flash differs from the image');
  expectNoStaleItems(result);
  return result;
}

async function abortDuringTransfer(page, stop) {
  await startWithStandIn(page, await sampleFile(page, 32 * 1024));
  await page.waitForSelector('#question:not([hidden])', { timeout: WAIT_MS });
  await page.click('#answer-yes');
  await page.waitForFunction(() => window.kestrunePage.state.blocks >= 3, null, { timeout: WAIT_MS });
  await stop(page);
  const result = await waitForEnding(page);
  expectEnding(result, ABORTED, 0);
  expect(result.title === 'The update was stopped.', `the ending says "${result.title}"`);
  expect(/\d+ of 64 blocks/.test(result.next), `the advice does not say how many blocks were written: "${result.next}"`);
  expectNoStaleItems(result);
  await expectAccessible(page, 'the ending: stopped');
}

// A complete update of 24 blocks (or as many as given) at the line's speed;
// with pictures, the guide's pictures of the page at its start (port and file
// chosen), the question, the transfer and the ending.
async function pacedUpdate(page, { pictures: withPictures, blocks = 24 }) {
  await page.click('#choose-port');
  await pickFile(page, await sampleFile(page, blocks * 512));
  if (withPictures) await picture(page, 'start');
  await page.click('#start');
  await waitForQuestion(page);
  if (withPictures) await picture(page, 'question');
  await page.click('#answer-yes');
  if (withPictures) {
    await page.waitForFunction(() => window.kestrunePage.state.blocks >= 10, null, { timeout: WAIT_MS });
    await picture(page, 'transfer');
  }
  const result = await waitForEnding(page);
  expectEnding(result, COMPLETED, 1);
  if (withPictures) await picture(page, 'ending');
  return result;
}

// The driver's cases share one page; each runs the link over a scripted port
// inside the page and returns what a case checks.
const DRIVER_CASES = [
  {
    name: 'driver: a 4-byte answer in two packets 20 ms apart comes whole from one read',
    async run(page) {
      const result = await page.evaluate(async () => {
        const { port, link, heap } = await openedLink();
        port.send([2, 1]);
        port.send([1, 4], 20);
        const { value: count, elapsed } = await timed(() => link.read(0, 4, 300));
        await link.close();
        return { count, elapsed, bytes: Array.from(heap.slice(0, 4)) };
      });
      expect(result.count === 4, `the read returned ${result.count} bytes (${result.bytes.join(' ')})`);
      expect(result.bytes.join(' ') === '2 1 1 4', `the read returned ${result.bytes.join(' ')}`);
      expect(result.elapsed < 250, `the read took ${result.elapsed.toFixed(0)} ms for bytes that came after 20 ms`);
    },
  },
  {
    name: 'driver: a 1-byte answer after a pause is read when it comes, within the window',
    async run(page) {
      const result = await page.evaluate(async () => {
        const { port, link, heap } = await openedLink();
        port.send([0xf0], 150);
        const { value: count, elapsed } = await timed(() => link.read(0, 1, 300));
        await link.close();
        return { count, elapsed, byte: heap[0] };
      });
      expect(result.count === 1 && result.byte === 0xf0, `the read returned ${result.count} bytes (${result.byte})`);
      expect(result.elapsed >= 140 && result.elapsed < 290, `the read returned after ${result.elapsed.toFixed(0)} ms`);
    },
  },
  {
    name: 'driver: a read waits for its bytes until its window ends, never longer, and returns what came',
    async run(page) {
      const result = await page.evaluate(async () => {
        const { port, link, heap } = await openedLink();
        port.send([7], 30);
        const { value: partCount, elapsed: partElapsed } = await timed(() => link.read(0, 4, 300));
        const part = heap[0];
        const { value: noneCount, elapsed: noneElapsed } = await timed(() => link.read(0, 4, 300));
        await link.close();
        return { partCount, partElapsed, part, noneCount, noneElapsed };
      });
      expect(result.partCount === 1 && result.part === 7, `the read of 4 returned ${result.partCount} bytes when 1 had come`);
      expect(result.partElapsed >= 290 && result.partElapsed < 450, `the read of 4 with 1 come returned after ${result.partElapsed.toFixed(0)} ms`);
      expect(result.noneCount === 0, `the read with nothing come returned ${result.noneCount}`);
      expect(result.noneElapsed >= 290 && result.noneElapsed < 450, `the read with nothing come returned after ${result.noneElapsed.toFixed(0)} ms`);
    },
  },
  {
    name: 'driver: purge drops what the link took in and what the port still holds, so a line sent as the port opened never answers a later read',
    async run(page) {
      const result = await page.evaluate(async () => {
        const outcome = {};
        for (const where of ['taken in by the link', 'still held by the port']) {
          const greeting = [0x0d, 0x0a, 0x3e];
          const port = makeScriptedPort({ greeting: where === 'taken in by the link' ? greeting : [] });
          const { link, heap } = makeLink(port);
          await link.open();
          await link.configure(115200, 8, 1, 0, 0);
          if (where === 'taken in by the link') await new Promise(resolve => setTimeout(resolve, 20));
          else port.holdNow(greeting);
          await link.purge();
          port.send([0x0f], 10);
          const count = await link.read(0, 4, 100);
          await link.close();
          outcome[where] = Array.from(heap.slice(0, count)).join(' ');
        }
        return outcome;
      });
      for (const [where, read] of Object.entries(result)) {
        expect(read === '15', `with the line ${where}, the read after the purge brought ${read}`);
      }
    },
  },
  {
    name: 'driver: a write that the port takes but finishes late counts whole and is sent once',
    async run(page) {
      const result = await page.evaluate(async () => {
        const { port, link } = await openedLink({ stallWritesMs: [400] });
        const { value: first, elapsed } = await timed(() => link.write(0, 512, 300));
        const second = await link.write(0, 512, 300);
        await new Promise(resolve => setTimeout(resolve, 100));
        await link.close();
        return { first, second, elapsed, received: port.received };
      });
      expect(result.first === 512, `the stalled write reported ${result.first} of 512 bytes`);
      expect(result.elapsed < 450, `the stalled write returned after ${result.elapsed.toFixed(0)} ms`);
      expect(result.second === 512, `the next write reported ${result.second} of 512 bytes`);
      expect(result.received.join(' ') === '512 512', `the port received writes of ${result.received.join(' ')}`);
    },
  },
  {
    name: 'driver: a write that the port cannot take within the time-out counts 0 and never goes',
    async run(page) {
      const result = await page.evaluate(async () => {
        const { port, link } = await openedLink({ stallWritesMs: [900] });
        const first = await link.write(0, 512, 300);
        const { value: second, elapsed } = await timed(() => link.write(0, 512, 300));
        await new Promise(resolve => setTimeout(resolve, 800));
        await link.close();
        return { first, second, elapsed, received: port.received };
      });
      expect(result.first === 512, `the stalled write reported ${result.first} of 512 bytes`);
      expect(result.second === 0, `the write behind it reported ${result.second} bytes`);
      expect(result.elapsed >= 290 && result.elapsed < 450, `the write behind it returned after ${result.elapsed.toFixed(0)} ms`);
      expect(result.received.join(' ') === '512', `the port received writes of ${result.received.join(' ')}`);
    },
  },
  {
    name: 'driver: a port that vanishes during a read or a write fails the call and closes',
    async run(page) {
      const result = await page.evaluate(async () => {
        const outcome = {};
        for (const during of ['read', 'write']) {
          const { port, link } = await openedLink({ stallWritesMs: [100] });
          port.vanish(50);
          const { value: moved, elapsed } =
            await timed(() => (during === 'read' ? link.read(0, 4, 300) : link.write(0, 512, 300)));
          const next = await link.read(0, 4, 300);
          const closed = await link.close();
          outcome[during] = { moved, elapsed, next, closed, received: port.received.length };
        }
        return outcome;
      });
      for (const [during, call] of Object.entries(result)) {
        expect(call.moved < 0, `the ${during} on a vanished port returned ${call.moved}`);
        expect(call.elapsed < 450, `the ${during} on a vanished port returned after ${call.elapsed.toFixed(0)} ms`);
        expect(call.next < 0, `a read after the port vanished during a ${during} returned ${call.next}`);
        expect(call.closed !== 0, `closing after the port vanished during a ${during} reported success`);
        expect(call.received === 0, `the port received a write after it vanished during a ${during}`);
      }
    },
  },
  {
    name: 'driver: an open that the port refuses fails the opening itself',
    async run(page) {
      const result = await page.evaluate(async () => {
        const port = makeScriptedPort({ refuseOpen: true });
        const { link } = makeLink(port);
        return link.open();
      });
      expect(result !== 0, 'the opening of a port that refuses to open reported success');
    },
  },
];

const CASES = [
  {
    name: 'complete update over Web Serial: the console program\'s transcript, bar at 100, flash equal to the image',
    standIn: { config: OLDER_DEVICE, paced: false },
    async run(page) {
      const steps = await page.$$eval('ol#steps > li', items => items.map(item => item.innerText.split('\n')[0]));
      expect(steps.length === 3 && /port/i.test(steps[0]) && /file/i.test(steps[1]) && /Update/.test(steps[2]),
        `the steps shown: ${JSON.stringify(steps)}`);
      await expectAccessible(page, 'first load');
      const result = await completeUpdate(page, { imageLength: DEMO_IMAGE_LENGTH, accessible: true });
      await expectAccessible(page, 'the ending: complete');
      expect(result.transcript === expectedTranscript, 'the transcript differs from the console program\'s');
      const openings = result.calls.filter(call => call.startsWith('open')).join(' ');
      expect(openings === 'open(9600) open(1500000) open(9600) open(115200)', `the port was opened as ${openings}`);
      expect(/0403:6001/.test(await page.textContent('#port-name')) && /USB-serial converter/.test(await page.textContent('#port-name')),
        `the port is shown as "${await page.textContent('#port-name')}"`);
    },
  },
  {
    name: 'the sample of "Try it without a device" never reaches a real device, and Start again leaves no transcript of it',
    standIn: { config: OLDER_DEVICE, paced: false },
    async run(page) {
      await unpacedTrial(page);
      await page.click('#try');
      await waitForQuestion(page);
      await page.click('#answer-yes');
      const trial = await waitForEnding(page);
      expectEnding(trial, COMPLETED, 1);
      await page.click('#again');
      const left = await page.textContent('#console');
      expect(left === '', `after Start again the console still shows ${JSON.stringify(left.slice(-40))}`);
      await page.click('#choose-port');
      await page.waitForFunction(() => window.standInPort);
      await page.click('#start', { force: true, timeout: 2000 }).catch(() => {});
      await page.waitForTimeout(300);
      if (await page.isVisible('#question')) await page.click('#answer-yes');
      await page.waitForTimeout(500);
      const after = await page.evaluate(() => ({
        calls: window.standInPort.calls,
        blocks: window.standInPort.blocksWritten(),
        fileName: document.getElementById('file-name').textContent,
        startDisabled: document.getElementById('start').disabled,
        title: document.getElementById('ending').hidden ? '' : document.getElementById('ending-title').textContent,
      }));
      expect(!after.calls.includes('write(512)') && after.blocks === 0,
        `the real port received ${after.calls.filter(call => call === 'write(512)').length} blocks; the page says "${after.title}"`);
      expect(after.startDisabled, 'Update can be pressed with no file chosen');
      expect(!/sample|Kestrune/.test(after.fileName), `the file is shown as "${after.fileName}"`);
    },
  },
  {
    name: 'try it without a device: plainly a simulation from start to end, at the line\'s speed',
    async run(page) {
      const file = await sampleFile(page, 8 * 1024);
      await pickFile(page, file);
      await page.click('#try');
      await waitForQuestion(page);
      const atQuestion = await page.evaluate(() => document.body.innerText);
      expect(await page.isVisible('#simulation-mark'), 'no mark of the simulation at the question');
      expect(/simulated device/i.test(await page.textContent('#run-port')), 'the port is not shown as the simulated device');
      await page.keyboard.press('y');
      await page.waitForSelector('#transfer:not([hidden])', { timeout: WAIT_MS });
      const atTransfer = await page.evaluate(() => document.body.innerText);
      expect(await page.isVisible('#simulation-mark'), 'no mark of the simulation during the transfer');
      const result = await waitForEnding(page);
      expectEnding(result, COMPLETED, 1);
      expect(result.bar === 100, `the bar shows ${result.bar}`);
      expect(await page.isVisible('#simulation-mark'), 'no mark of the simulation at the ending');
      expect(/no device was changed/i.test(result.title + ' ' + result.next), `the ending says "${result.title} ${result.next}"`);
      for (const [where, text] of [['question', atQuestion], ['transfer', atTransfer], ['ending', result.text]]) {
        expect(!/disconnect|keep the device connected/i.test(text), `the page speaks of the device's connection at the ${where}`);
      }
      expect(await flashHolds(page, file.subarray(0, file.length - 4)), 'the simulated flash differs from the image');
      await expectAccessible(page, 'the ending: simulated');
    },
  },
  {
    name: 'answer N: "Exit.", nothing erased or written, the port closed',
    standIn: { config: OLDER_DEVICE, paced: false },
    async run(page) {
      await startWithStandIn(page, await sampleFile(page, 4096));
      await page.waitForSelector('#question:not([hidden])', { timeout: WAIT_MS });
      await page.click('#answer-no');
      const result = await waitForEnding(page);
      expectEnding(result, 'N \nExit.', 0);
      expect(!result.calls.includes('write(512)'), 'a block was sent');
      await expectAccessible(page, 'the ending: answered N');
    },
  },
  {
    name: 'Abort button during the transfer',
    standIn: { config: OLDER_DEVICE + QUICK_ERASE, paced: true },
    run: page => abortDuringTransfer(page, async p => {
      expect(await p.isVisible('#keep-connected'), 'the transfer does not say to keep the device connected');
      await expectAccessible(p, 'the transfer');
      await p.click('#abort');
    }),
  },
  {
    name: 'Escape during the transfer, after leaving the page was asked and refused',
    standIn: { config: OLDER_DEVICE + QUICK_ERASE, paced: true },
    run: page => abortDuringTransfer(page, async p => {
      const asked = new Promise(resolve => p.once('dialog', async dialog => {
        await dialog.dismiss();
        resolve(dialog.type());
      }));
      await p.close({ runBeforeUnload: true });
      const answer = await Promise.race([asked, new Promise(resolve => setTimeout(() => resolve('none'), 3000))]);
      expect(answer === 'beforeunload', 'the page was left without asking');
      await p.keyboard.press('Escape');
    }),
  },
  {
    name: 'stray keys never stop the transfer: a second Y, Tab, Shift, Control, arrows, a held key',
    standIn: { config: OLDER_DEVICE + QUICK_ERASE, paced: true },
    async run(page) {
      await startWithStandIn(page, await sampleFile(page, 4096));
      await waitForQuestion(page);
      await page.keyboard.press('y');
      await page.waitForTimeout(80);
      await page.keyboard.press('y');
      await page.waitForFunction(() => window.kestrunePage.state.blocks >= 1, null, { timeout: WAIT_MS });
      const hint = await page.evaluate(() => document.getElementById('transfer').innerText);
      expect(/Esc/.test(hint), `the transfer does not say which key stops it: "${hint}"`);
      for (const key of ['Tab', 'Shift', 'Control', 'ArrowDown', 'PageDown']) await page.keyboard.press(key);
      await page.keyboard.down('a');
      await page.keyboard.down('a');
      await page.keyboard.down('a');
      await page.keyboard.up('a');
      const result = await waitForEnding(page);
      expectEnding(result, COMPLETED, 1);
    },
  },
  {
    name: 'a whole update with the keyboard alone',
    standIn: { config: OLDER_DEVICE, paced: false },
    async run(page) {
      const file = await sampleFile(page, 4096);
      const focusOn = async id => {
        for (let presses = 0; presses < 12; presses += 1) {
          if (await page.evaluate(wanted => document.activeElement && document.activeElement.id === wanted, id)) return;
          await page.keyboard.press('Tab');
        }
        throw new Error(`Tab never reaches #${id}`);
      };
      // Listening first: the browser sends the chooser to the test only once it knows of a listener.
      const chooser = new Promise(resolve => page.once('filechooser', resolve));
      await focusOn('choose-port');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => window.standInPort);
      await focusOn('file-input');
      await page.keyboard.press('Space');
      await (await chooser).setFiles({ name: 'Kestrune.fwu', mimeType: 'application/octet-stream', buffer: file });
      await focusOn('start');
      await page.waitForSelector('#start:not([disabled])');
      await page.keyboard.press('Enter');
      await waitForQuestion(page);
      const moves = [];
      for (const key of ['Tab', 'Tab', 'Shift+Tab']) {
        await page.keyboard.press(key);
        moves.push(await page.evaluate(() => document.activeElement.id));
      }
      expect(moves.join(' ') === 'answer-yes answer-no answer-yes', `Tab, Tab, Shift+Tab at the question moved to ${moves.join(', ')}`);
      await page.keyboard.press('Enter');
      const result = await waitForEnding(page);
      expectEnding(result, COMPLETED, 1);
      expect(await flashHolds(page, file.subarray(0, file.length - 4)), 'the flash differs from the image');
    },
  },
  {
    name: 'only a press that starts after the question answers it: not a held Enter, a second Enter or a double click begun on Update',
    standIn: { config: OLDER_DEVICE, paced: false },
    async run(page) {
      await page.click('#choose-port');
      await pickFile(page, await sampleFile(page, 2048));
      const unanswered = async (how, { pressedThere = false } = {}) => {
        await page.waitForTimeout(150);
        const now = await page.evaluate(() => ({
          phase: window.kestrunePage.state.phase,
          tail: window.kestrunePage.screen.transcript.slice(-30),
          focus: document.activeElement ? document.activeElement.id : '',
        }));
        expect(now.phase === 'question', `${how} answered the question: the console ends ${JSON.stringify(now.tail)}`);
        expect(pressedThere || !/^answer-/.test(now.focus), `${how}: the focus is on #${now.focus}`);
      };
      // Enter held down on Update: its repeats go on after the question appears.
      await page.focus('#start');
      await page.keyboard.down('Enter');
      await waitForQuestion(page);
      for (let repeat = 0; repeat < 3; repeat += 1) await page.keyboard.down('Enter');
      await page.keyboard.up('Enter');
      await unanswered('a held Enter');
      await page.keyboard.press('Enter');
      await unanswered('a second Enter');
      // The second click of a double click begun on Update, with Y under the pointer by then.
      const yes = await page.locator('#answer-yes').boundingBox();
      await page.mouse.move(yes.x + yes.width / 2, yes.y + yes.height / 2);
      await page.mouse.down({ clickCount: 2 });
      await page.mouse.up({ clickCount: 2 });
      await unanswered('the second click of a double click', { pressedThere: true });
      // Enter held down, and Tab moving to Y meanwhile: the repeats reach Y.
      await page.focus('#question');
      await page.keyboard.down('Enter');
      await page.keyboard.press('Tab');
      for (let repeat = 0; repeat < 3; repeat += 1) await page.keyboard.down('Enter');
      await page.keyboard.up('Enter');
      await unanswered('the repeats of an Enter held while Tab moved to Y', { pressedThere: true });
      // A click with no key or pointer pressed before it, as a screen reader's activation gives, answers.
      await page.evaluate(() => document.getElementById('answer-no').click());
      expectEnding(await waitForEnding(page), 'N \nExit.', 0);

      // The port chosen again: a fresh device, in its main firmware.
      await page.click('#again');
      await page.click('#choose-port');
      await page.dblclick('#start');
      await waitForQuestion(page);
      await unanswered('a double click on Update');
      // A deliberate answer still counts: Tab to Y, then Enter.
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      expectEnding(await waitForEnding(page), COMPLETED, 1);
    },
  },
  {
    name: 'the core loading: a sign, and no button to press until it is ready',
    standIn: { config: OLDER_DEVICE, paced: false },
    slowWasmMs: 1500,
    waitReady: false,
    async run(page) {
      await page.waitForSelector('#try');
      const loading = await page.evaluate(() => ({
        sign: Array.from(document.querySelectorAll('[role="status"], .loading')).some(
          element => element.offsetParent !== null && /loading/i.test(element.textContent)),
        enabled: ['choose-port', 'start', 'try'].filter(id => !document.getElementById(id).disabled),
      }));
      expect(loading.sign, 'nothing says that the updater is loading');
      expect(loading.enabled.length === 0, `pressable before the core is ready: ${loading.enabled.join(', ')}`);
      await expectAccessible(page, 'loading');
      await page.waitForSelector('body[data-ready="yes"]', { timeout: WAIT_MS });
      expect(!(await page.isDisabled('#try')) && !(await page.isDisabled('#choose-port')), 'the buttons stay disabled once ready');
    },
  },
  {
    name: 'damaged file: "Hex-file error." and the port never opened',
    standIn: { config: OLDER_DEVICE, paced: false },
    async run(page) {
      const file = await sampleFile(page, 4096);
      file[100] ^= 0xff;
      await startWithStandIn(page, file);
      const result = await waitForEnding(page);
      expect(result.transcript === 'Update program start. \nHex-file error.', `transcript ${JSON.stringify(result.transcript)}`);
      expect(result.calls.length === 0, `port calls: ${result.calls.join(' ')}`);
      await expectAccessible(page, 'the ending: damaged file');
    },
  },
  {
    name: 'a picked file is judged as it is picked, by the updater\'s own loader: its version and size, or its problem, before a port is chosen',
    standIn: { config: OLDER_DEVICE, paced: false },
    async run(page) {
      const good = await sampleFile(page, 1024, [2, 7]);
      const damaged = Buffer.from(good);
      damaged[100] ^= 0xff;
      // The loader reads the first 5,000,000 bytes, and their checksum fails.
      const tooLarge = Buffer.alloc(5000001, 0x5a);
      const cases = [
        ['a good file', good, /^Kestrune\.fwu \(1,028 bytes\): main firmware 2\.7$/, null],
        ['a damaged file', damaged, /^Kestrune\.fwu \(1,028 bytes\)$/, /checksum does not match/],
        ['a file of 3 bytes', Buffer.from([1, 5, 0]), /^Kestrune\.fwu \(3 bytes\)$/, /shorter than 4 bytes/],
        ['a file over 5,000,000 bytes', tooLarge, /\(5,000,001 bytes\)$/, /too large.*at most 5,000,000/],
        ['a good file after a bad one', good, /main firmware 2\.7$/, null],
      ];
      for (const [what, bytes, named, problem] of cases) {
        await page.setInputFiles('#file-input', { name: 'Kestrune.fwu', mimeType: 'application/octet-stream', buffer: bytes });
        await page.waitForFunction(size => (window.kestrunePage.state.chosenFile || {}).size === size, bytes.length);
        const shown = await page.evaluate(() => ({
          name: document.getElementById('file-name').textContent,
          problem: document.getElementById('file-problem') && !document.getElementById('file-problem').hidden
            ? document.getElementById('file-problem').textContent : '',
        }));
        expect(named.test(shown.name), `${what}: the file is shown as "${shown.name}"`);
        expect(problem ? problem.test(shown.problem) : shown.problem === '', `${what}: the problem shown is "${shown.problem}"`);
        if (problem && what === 'a damaged file') await expectAccessible(page, 'a picked file that cannot be used');
      }
      expect(await page.evaluate(() => window.standInRequests) === 0, 'a port was asked for');
    },
  },
  {
    name: 'a file over 5,000,000 bytes is called too large; the console keeps the program\'s text',
    standIn: { config: OLDER_DEVICE, paced: false },
    async run(page) {
      await startWithStandIn(page, Buffer.alloc(5000001, 0x5a));
      const result = await waitForEnding(page);
      expect(result.transcript === 'Update program start. \nHex-file error.', `transcript ${JSON.stringify(result.transcript)}`);
      expect(/too large/.test(result.title) && !/damaged/.test(result.title), `the ending says "${result.title}"`);
      expect(/5,000,000/.test(result.next), `the advice does not name the limit: "${result.next}"`);
      await expectAccessible(page, 'the ending: file too large');
      // The record reads the file again for its SHA-256 (the page holds only
      // its first 5,000,000 bytes); a file gone meanwhile is said to be so.
      await page.evaluate(() => {
        window.kestrunePage.state.run.file.whole.arrayBuffer = () => Promise.reject(new DOMException('gone', 'NotFoundError'));
      });
      const { header } = readRecord((await savedRecord(page)).saved);
      expect(header.file === 'Kestrune.fwu, 5000001 bytes, SHA-256 not known: the file could not be read again',
        `the record's file: ${header.file}`);
    },
  },
  {
    name: 'two files dropped: the page says which one it took',
    standIn: { config: OLDER_DEVICE, paced: false },
    async run(page) {
      const file = Array.from(await sampleFile(page, 1024));
      const dataTransfer = await page.evaluateHandle(bytes => {
        const transfer = new DataTransfer();
        transfer.items.add(new File([new Uint8Array(bytes)], 'First.fwu'));
        transfer.items.add(new File([new Uint8Array(bytes)], 'Second.fwu'));
        return transfer;
      }, file);
      await page.dispatchEvent('#drop-zone', 'drop', { dataTransfer });
      await page.waitForFunction(() => /First\.fwu/.test(document.getElementById('file-name').textContent));
      const shown = await page.textContent('#file-name');
      expect(/2 files/.test(shown) && /First\.fwu/.test(shown), `the page says "${shown}"`);
    },
  },
  {
    name: 'no Web Serial: one message naming the browsers, no port to choose',
    noSerial: true,
    async run(page) {
      const message = await page.textContent('#no-serial');
      expect(await page.isVisible('#no-serial'), 'no message');
      expect(/Chrome/.test(message) && /Edge/.test(message), `the message is "${message}"`);
      expect(await page.isDisabled('#choose-port'), 'the port can still be chosen');
      await expectAccessible(page, 'no Web Serial');
    },
  },
  {
    name: 'dark colour scheme: the page follows it',
    colorScheme: 'dark',
    async run(page) {
      const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      const [red, green, blue] = background.match(/\d+/g).map(Number);
      expect(red + green + blue < 200, `the page's background is ${background}`);
      await expectAccessible(page, 'first load, dark');
    },
  },
  {
    name: 'echo in 7-byte pieces',
    standIn: { config: OLDER_DEVICE, paced: false, chunk: 7 },
    run: page => completeUpdate(page, { imageLength: 2048 }),
  },
  {
    name: 'echo split across reads by a pause longer than the read window',
    standIn: { config: OLDER_DEVICE, paced: false, splitFirst: { bytes: 200, pauseMs: 450 } },
    run: page => completeUpdate(page, { imageLength: 2048 }),
  },
  {
    name: 'the version report in two packets 20 ms apart: the versions as the device sent them',
    standIn: { config: OLDER_DEVICE, paced: false, hold: { baud: 115200, after: 2, pauseMs: 20 } },
    async run(page) {
      const result = await completeUpdate(page, { imageLength: 2048 });
      expect(result.transcript.includes(VERSION_LINES), `the versions shown: ${JSON.stringify(result.transcript.slice(0, 160))}`);
    },
  },
  {
    name: 'a device that talks as the port opens: its bytes are purged, one hand-over request, the versions right',
    standIn: { config: OLDER_DEVICE, paced: false, greeting: [0x0d, 0x0a, 0x3e] },
    async run(page) {
      const result = await completeUpdate(page, { imageLength: 2048 });
      expect(result.transcript.includes(VERSION_LINES), `the versions shown: ${JSON.stringify(result.transcript.slice(0, 160))}`);
      const requests = result.calls.filter(call => call === 'write(6)').length;
      expect(requests === 1, `${requests} hand-over requests were sent`);
    },
  },
  {
    name: 'a write that the port finishes after 400 ms: every block sent once, the update complete',
    standIn: { config: OLDER_DEVICE, paced: false, stallWrite: { size: 512, ms: 400 } },
    async run(page) {
      const result = await completeUpdate(page, { imageLength: 4096 });
      const blocks = result.calls.filter(call => call === 'write(512)').length;
      expect(blocks === 8, `${blocks} block writes for an image of 8 blocks`);
    },
  },
  {
    name: 'refused blocks: the bar and the block count follow the accepted blocks only',
    standIn: { config: OLDER_DEVICE + 'fault block_answer 2 refuse\nfault block_answer 3 refuse\n', paced: false },
    async run(page) {
      await completeUpdate(page, { imageLength: 2048 });
      const blocks = await page.evaluate(() => window.kestrunePage.state.blocks);
      expect(blocks === 4, `the page counted ${blocks} blocks for an image of 4`);
    },
  },
  {
    name: 'silence after the erase: the data-exchange ending after its deadline, advice for an erased device',
    standIn: { config: OLDER_DEVICE + 'fault echo 3 silent\n', paced: false },
    async run(page) {
      await startWithStandIn(page, await sampleFile(page, 4096));
      await waitForQuestion(page);
      const started = Date.now();
      await page.click('#answer-yes');
      const result = await waitForEnding(page);
      const waited = Date.now() - started;
      expectEnding(result, FAILED, 0);
      expect(waited >= 1000, `the ending came after ${waited} ms, before the 1000 ms deadline`);
      expect(/2 of 8 blocks/.test(result.next) && /erased/.test(result.next) && !/Erase OK/.test(result.next),
        `the advice is "${result.next}"`);
      expectNoStaleItems(result);
      await expectAccessible(page, 'the ending: data exchange error');
    },
  },
  {
    name: 'silence before the erase: the advice says the firmware is untouched',
    standIn: { config: OLDER_DEVICE + 'fault version * silent\n', paced: false },
    async run(page) {
      await startWithStandIn(page, await sampleFile(page, 4096));
      const result = await waitForEnding(page);
      expectEnding(result, FAILED, 0);
      expect(/nothing was erased/i.test(result.next) && !/Erase OK/.test(result.next), `the advice is "${result.next}"`);
    },
  },
  {
    name: 'port lost during a read mid-transfer: the data-exchange ending, the port closed, the loss named',
    standIn: { config: OLDER_DEVICE + 'fault echo 5 drop\n', paced: false },
    async run(page) {
      await startWithStandIn(page, await sampleFile(page, 8192));
      await waitForQuestion(page);
      await page.click('#answer-yes');
      const result = await waitForEnding(page);
      expectEnding(result, FAILED, 0);
      expect(result.calls[result.calls.length - 1] === 'close', `the last port call was ${result.calls[result.calls.length - 1]}`);
      expect(/connection .*lost/i.test(result.title + ' ' + result.next), `the ending says "${result.title}"`);
      expect(/4 of 16 blocks/.test(result.next), `the advice is "${result.next}"`);
    },
  },
  {
    name: 'port lost during a write mid-transfer: the data-exchange ending, the port closed, the loss named',
    standIn: { config: OLDER_DEVICE, paced: false, vanishAtWrite: 3 },
    async run(page) {
      await startWithStandIn(page, await sampleFile(page, 8192));
      await waitForQuestion(page);
      const started = Date.now();
      await page.click('#answer-yes');
      const result = await waitForEnding(page);
      expectEnding(result, FAILED, 0);
      expect(Date.now() - started < 6000, `the ending came after ${Date.now() - started} ms`);
      expect(result.calls.includes('vanished') && result.calls[result.calls.length - 1] === 'close',
        `the port's calls end ${result.calls.slice(-3).join(' ')}`);
      expect(/connection .*lost/i.test(result.title + ' ' + result.next), `the ending says "${result.title}"`);
    },
  },
  {
    name: 'a lost port is forgotten, whether lost during a run or unplugged before Update: the port is asked for again',
    standIn: { config: OLDER_DEVICE, paced: false, vanishAtWrite: 3 },
    async run(page) {
      await startWithStandIn(page, await sampleFile(page, 4096));
      await waitForQuestion(page);
      await page.click('#answer-yes');
      expect(/lost/.test((await waitForEnding(page)).title), 'the ending does not say the connection was lost');
      await page.click('#again');
      const forgotten = async when => {
        const shown = await page.evaluate(() => ({
          name: document.getElementById('port-name').textContent,
          update: !document.getElementById('start').disabled,
          chooser: !document.getElementById('choose-port').disabled,
        }));
        expect(!/converter/.test(shown.name) && !shown.update && shown.chooser,
          `${when}, the port is shown as "${shown.name}", Update can be pressed: ${shown.update}, a port chosen: ${shown.chooser}`);
      };
      await forgotten('after the lost connection');
      await page.click('#choose-port');
      await page.waitForSelector('#start:not([disabled])');
      await page.evaluate(() => window.standInPort.dispatchEvent(new Event('disconnect')));
      await forgotten('after the port was unplugged before Update');
      expect(await page.evaluate(() => window.standInRequests) === 2, 'the port was not asked for again');
    },
  },
  {
    name: 'a port that cannot be opened: "Device not found! ", and the page says it may be in use',
    standIn: { config: OLDER_DEVICE, paced: false, refuseOpen: true },
    async run(page) {
      await startWithStandIn(page, await sampleFile(page, 4096));
      const result = await waitForEnding(page);
      expect(result.transcript === 'Update program start. \nDevice not found! \n\nData exchange error.\nPress any key to exit.',
        `transcript ${JSON.stringify(result.transcript)}`);
      expect(result.exitCode === 0, `exit code ${result.exitCode}`);
      expect(/could not be opened/.test(result.title + ' ' + result.next) && /in use/.test(result.next),
        `the ending says "${result.title}: ${result.next}"`);
      expect(!/cable|refused/.test(result.next), `the advice speaks of cables or refused blocks: "${result.next}"`);
      expect(!result.calls.some(call => call.startsWith('write')), `port calls: ${result.calls.join(' ')}`);
      await expectAccessible(page, 'the ending: port not opened');
    },
  },
  {
    name: 'pictures of the guide, and the speed advice after blocks paced at the converter\'s 16 ms latency timer',
    standIn: { config: OLDER_DEVICE + QUICK_ERASE, paced: true },
    viewport: { width: 800, height: 600 },
    async run(page) {
      const result = await pacedUpdate(page, { pictures: true });
      expect(/1 ms/.test(result.advice) && /less time/.test(result.advice) && /Windows/.test(result.advice) && /Linux/.test(result.advice),
        `the speed advice is "${result.advice}"`);
      await expectAccessible(page, 'the ending: speed advice');
    },
  },
  ...[
    ['the blocks come at the 1 ms latency timer', 'latency_timer 1ms\n'],
    ['the converter holds no answer back, though a slow flash write makes the blocks as slow as at 16 ms',
      'latency_timer 0ms\nblock_write_time 35ms\n'],
  ].map(([what, device]) => ({
    name: `no speed advice when ${what}`,
    standIn: { config: OLDER_DEVICE + QUICK_ERASE + device, paced: true },
    async run(page) {
      const result = await pacedUpdate(page, { pictures: false, blocks: 12 });
      expect(result.advice === '', `speed advice when ${what}: "${result.advice.replace(/\s+/g, ' ').trim()}"`);
    },
  })),
  // The blocks of a port at 16 ms, stopped after 10 of a file of 240: the
  // advice counts the whole file.
  ...[
    ['a fast port', '', 124],
    ['a slow port (a slow flash write)', 'block_write_time 34ms\n', 154],
  ].map(([what, device, expectedMs]) => ({
    name: `the speed advice's figures follow the block time measured on ${what}`,
    standIn: { config: OLDER_DEVICE + QUICK_ERASE + device, paced: true },
    async run(page) {
      await startWithStandIn(page, await sampleFile(page, 240 * 512));
      await waitForQuestion(page);
      await page.click('#answer-yes');
      await page.waitForFunction(() => window.kestrunePage.state.blocks >= 10, null, { timeout: WAIT_MS });
      await page.keyboard.press('Escape');
      const { advice } = await waitForEnding(page);
      const figures = advice.match(/took about (\d+) ms.*At 1 ms a block takes about (\d+) ms, so the 240 blocks of this file would take about (.+?) instead of (.+?): (\d+)% less time/);
      expect(figures, `the speed advice is "${advice.replace(/\s+/g, ' ').trim()}"`);
      const [blockMs, fasterMs, fasterTotal, total, share] = [1, 2, 3, 4, 5].map(index => figures[index]);
      // Times as the language writes them: "32 sec", "1 min, 5 sec".
      const seconds = text => 60 * Number((/(\d+) min/.exec(text) || [0, 0])[1]) + Number((/(\d+) sec/.exec(text) || [0, 0])[1]);
      const block = Number(blockMs);
      // The blocks at the line's pace, give or take the host's timers (slower on a loaded machine).
      expect(block >= expectedMs - 8 && block <= expectedMs + 20, `each block took ${block} ms, about ${expectedMs} ms expected`);
      expect(Number(fasterMs) === block - 30, `at 1 ms a block is said to take ${fasterMs} ms, after ${block} ms`);
      expect(Math.abs(seconds(total) - 0.24 * block) <= 1 && Math.abs(seconds(fasterTotal) - 0.24 * (block - 30)) <= 1,
        `240 blocks of ${block} ms are said to take ${total}, and ${fasterTotal} at 1 ms`);
      expect(Math.abs(Number(share) - (100 * 30) / block) <= 1, `${share} % less time for 30 ms of ${block} ms`);
    },
  })),
  {
    name: 'published update in two clicks: the port chosen, no file picked, the console program\'s transcript, the flash equal to the image (and the pictures of the maker\'s guide)',
    standIn: { config: OLDER_DEVICE, paced: false },
    published: made => ({ 'manifest.json': made.v15.manifest, 'Kestrune.fwu': made.v15.file }),
    viewport: { width: 800, height: 600 },
    async run(page, { made }) {
      const shown = await publishedShown(page);
      expect(shown.name === 'Kestrune main firmware' && shown.version === '1.5', `the page installs "${shown.name}", "${shown.version}"`);
      expect(shown.notes === NOTES && shown.notesMarkup === 0, `the notes shown: ${JSON.stringify(shown.notes)}`);
      expect(/Kestrune\.fwu \(57,348 bytes\).*checked/.test(shown.file), `the file is shown as "${shown.file}"`);
      expect(!shown.problem && !shown.picker, `problem "${shown.problem}", picker shown: ${shown.picker}`);
      expect(await page.isDisabled('#start'), 'Update can be pressed before a port is chosen');
      await expectAccessible(page, 'a published update, checked');
      await page.click('#choose-port');
      await page.waitForSelector('#start:not([disabled])');
      await picture(page, 'published');
      await page.click('#start');
      await waitForQuestion(page);
      expect(/published file/.test(await page.textContent('#run-file')), `the run's file: "${await page.textContent('#run-file')}"`);
      await page.click('#answer-yes');
      const result = await waitForEnding(page);
      expectEnding(result, COMPLETED, 1);
      expect(result.transcript === expectedTranscript, 'the transcript differs from the console program\'s');
      expect(await flashHolds(page, made.v15.file.subarray(0, made.v15.file.length - 4)), 'the flash differs from the image');
    },
  },
  ...[
    ['its SHA-256 (the same size, a good checksum)', made => [made.v15.manifest, made.v16.file], /SHA-256 is not the one/],
    ['its size', made => [made.v15.manifest, made.longer.file], /more than the 57,348 bytes/],
    ['its version (the size and SHA-256 are the manifest\'s)', made => [edited(made.v15.manifest, { version: '1.6' }), made.v15.file],
      /it carries 1\.5, and the manifest names 1\.6/],
  ].map(([what, served, told]) => ({
    name: `a published file that differs from its manifest in ${what}: one message, and no port asked for or opened`,
    standIn: { config: OLDER_DEVICE, paced: false },
    published: made => {
      const [manifest, file] = served(made);
      return { 'manifest.json': manifest, 'Kestrune.fwu': file };
    },
    async run(page) {
      const shown = await publishedShown(page);
      expect(told.test(shown.problem) && /not the one this page describes/.test(shown.problem) && /no port/.test(shown.problem),
        `the message is "${shown.problem}"`);
      expect(shown.alerts === 1, `${shown.alerts} messages are shown`);
      expect(!shown.picker && !shown.chosen, `picker shown: ${shown.picker}, file chosen: ${shown.chosen}`);
      expect(await page.isDisabled('#choose-port') && await page.isDisabled('#start'), 'a port can be chosen or Update pressed');
      await expectAccessible(page, 'a published file that differs');
      for (const id of ['#choose-port', '#start']) await page.click(id, { force: true, timeout: 500 }).catch(() => {});
      await page.waitForTimeout(200);
      const port = await page.evaluate(() => ({ asked: window.standInRequests, port: Boolean(window.standInPort) }));
      expect(port.asked === 0 && !port.port, `the port was asked for ${port.asked} times`);
    },
  })),
  ...[
    ['no manifest (the site answers 404): the page without publication, and no message', {}, null],
    ['a manifest the site fails to give (500)', { 'manifest.json': 500 }, /answered 500 for its manifest/],
    ['a manifest that is not JSON', { 'manifest.json': Buffer.from('{"manifest": 1, "file": ') }, /not valid JSON/],
    ['a manifest of a later format', made => ({ 'manifest.json': edited(made.v15.manifest, { manifest: 2 }) }), /format 2/],
    ['a manifest naming a file outside the page\'s folder',
      made => ({ 'manifest.json': edited(made.v15.manifest, { file: '../Kestrune.fwu' }), 'Kestrune.fwu': made.v15.file }),
      /"\.\.\/Kestrune\.fwu", which cannot stand beside this page/],
    ['a manifest whose file is missing', made => ({ 'manifest.json': made.v15.manifest }), /answered 404 for its update file/],
  ].map(([what, published, told]) => ({
    name: `${what}: the file picker${told ? ' and one message' : ''}`,
    standIn: { config: OLDER_DEVICE, paced: false },
    published: made => (typeof published === 'function' ? published(made) : published),
    async run(page, { requests }) {
      const shown = await publishedShown(page);
      if (told) {
        expect(told.test(shown.problem) && /Choose the update file yourself/.test(shown.problem), `the message is "${shown.problem}"`);
        expect(shown.alerts === 1, `${shown.alerts} messages are shown`);
      } else {
        expect(!shown.problem && !shown.described, `the page shows "${shown.problem}", described: ${shown.described}`);
      }
      expect(shown.picker && !shown.chosen, `picker shown: ${shown.picker}, file chosen: ${shown.chosen}`);
      await page.click('#choose-port');
      await pickFile(page, await sampleFile(page, 1024));
      await page.waitForSelector('#start:not([disabled])');
      expect(!requests.some(name => name.includes('..')), `the site was asked for ${requests.join(', ')}`);
      if (told) await expectAccessible(page, 'a published update that cannot be used');
    },
  })),
  {
    name: 'a manifest that allows a picked file: the published file offered, and a picked one used instead, without the maker\'s next step',
    standIn: { config: OLDER_DEVICE, paced: false },
    published: made => ({
      'manifest.json': edited(made.pickable.manifest, { next_step: { text: NEXT_STEP, url: 'https://example.com/kestrune/settings' } }),
      'Kestrune.fwu': made.pickable.file,
    }),
    async run(page) {
      const shown = await publishedShown(page);
      expect(/checked/.test(shown.file) && shown.picker && !shown.problem, `file "${shown.file}", picker: ${shown.picker}`);
      const file = await sampleFile(page, 2048);
      await pickFile(page, file);
      expect(/instead of the published file/.test(await page.textContent('#file-name')), 'the picked file is not said to replace the published one');
      await portAndUpdate(page);
      expect(await flashHolds(page, file.subarray(0, file.length - 4)), 'the flash differs from the picked image');
      // The next step belongs to the published update, not to a file of the customer's own.
      expect(await page.isHidden('#next-step'), `the maker's next step shows after the picked file: "${await page.textContent('#next-step')}"`);
    },
  },
  {
    name: 'the page can be installed as an app: its web app manifest read without error, nothing missing for installing, the app named after the published update once it is kept',
    published: made => ({ 'manifest.json': made.v15.manifest, 'Kestrune.fwu': made.v15.file }),
    async run(page, { made }) {
      const installable = async when => {
        const cdp = await page.context().newCDPSession(page);
        const manifest = await cdp.send('Page.getAppManifest');
        expect(/app\.webmanifest$/.test(manifest.url) && manifest.errors.length === 0,
          `${when}, the web app manifest ${manifest.url}: ${JSON.stringify(manifest.errors)}`);
        // The test's browser profile is a private one, which no app is installed from.
        const { installabilityErrors } = await cdp.send('Page.getInstallabilityErrors');
        const missing = installabilityErrors.map(error => error.errorId).filter(id => id !== 'in-incognito');
        expect(missing.length === 0, `${when}, installing is refused: ${missing.join(', ')}`);
        const { name, short_name: shortName } = JSON.parse(manifest.data);
        return `${name} / ${shortName}`;
      };
      const first = await installable('at the first opening');
      expect(first === 'kestrune-update / kestrune-update', `at the first opening the app is named ${first}`);
      await keptOffline(page, made.v15);
      await reloaded(page);
      const kept = await installable('once the published update is kept');
      expect(kept === 'Kestrune main firmware / Kestrune main firmware', `once the published update is kept, the app is named ${kept}`);
    },
  },
  {
    name: 'offline once loaded: the published page reloads with no network and completes an update; a new manifest replaces the kept file',
    standIn: { config: OLDER_DEVICE, paced: false },
    published: made => ({ 'manifest.json': made.v15.manifest, 'Kestrune.fwu': made.v15.file }),
    async run(page, { site, made }) {
      await keptOffline(page, made.v15);
      site.down = true;
      await reloaded(page);
      let shown = await publishedShown(page);
      expect(shown.version === '1.5' && /checked/.test(shown.file), `offline, the page shows ${shown.version}: "${shown.file}" "${shown.problem}"`);
      const result = await portAndUpdate(page);
      expect(result.transcript === expectedTranscript, 'the transcript differs from the console program\'s');
      expect(await flashHolds(page, made.v15.file.subarray(0, made.v15.file.length - 4)), 'the flash differs from the image');

      Object.assign(site, { down: false, published: { 'manifest.json': made.v16.manifest, 'Kestrune.fwu': made.v16.file } });
      await reloaded(page);
      shown = await publishedShown(page);
      expect(shown.version === '1.6' && /checked/.test(shown.file), `online again, the page shows ${shown.version}: "${shown.file}"`);
      const kept = await keptOffline(page, made.v16);
      expect(kept.addresses.length === 2, `kept: ${kept.addresses.join(', ')}`);
      site.down = true;
      await reloaded(page);
      shown = await publishedShown(page);
      expect(shown.version === '1.6' && /checked/.test(shown.file), `offline again, the page shows ${shown.version}: "${shown.file}" "${shown.problem}"`);
    },
  },
  {
    name: 'the service worker keeps a published file only after its own check: a wrong file served first, then the right one, leaves the right one alone kept',
    published: made => ({ 'manifest.json': made.v15.manifest, 'Kestrune.fwu': made.v16.file }),
    async run(page, { site, made }) {
      expect(/SHA-256 is not the one/.test((await publishedShown(page)).problem), 'the wrong file is not refused');
      await keptOffline(page, null);
      site.published['Kestrune.fwu'] = made.v15.file;
      await reloaded(page);
      const shown = await publishedShown(page);
      expect(/checked/.test(shown.file) && !shown.problem, `with the right file served, the page shows "${shown.file}" "${shown.problem}"`);
      await keptOffline(page, made.v15);
      const kept = await page.evaluate(async () => {
        const cache = await caches.open('kestrune-published');
        const files = (await cache.keys()).filter(request => /\.fwu\?/.test(request.url));
        const digests = [];
        for (const request of files) {
          const digest = await crypto.subtle.digest('SHA-256', await (await cache.match(request)).arrayBuffer());
          digests.push(Array.from(new Uint8Array(digest), byte => byte.toString(16).padStart(2, '0')).join(''));
        }
        return digests;
      });
      const right = crypto.createHash('sha256').update(made.v15.file).digest('hex');
      expect(kept.length === 1 && kept[0] === right, `the kept files' SHA-256: ${kept.join(', ')}; the right file's: ${right}`);
    },
  },
  {
    name: 'a manifest answered with 404 withdraws the update: the one kept before is offered neither online nor offline',
    published: made => ({ 'manifest.json': made.v15.manifest, 'Kestrune.fwu': made.v15.file }),
    async run(page, { site, made }) {
      await keptOffline(page, made.v15);
      site.published = {};
      for (const where of ['online', 'offline']) {
        site.down = where === 'offline';
        await reloaded(page);
        const shown = await publishedShown(page);
        expect(!shown.described && !shown.problem && shown.picker,
          `${where}, the page shows the update "${shown.name}" ${shown.version}, "${shown.problem}", picker: ${shown.picker}`);
      }
    },
  },
  {
    name: 'the service worker takes nothing from a manifest the page refuses (a later format, a size over 5,000,000): no file fetched, the kept update stays',
    published: made => ({ 'manifest.json': made.v15.manifest, 'Kestrune.fwu': made.v15.file }),
    async run(page, { site, made, requests }) {
      await keptOffline(page, made.v15);
      const before = await keptPublished(page);
      for (const [what, changes, told] of [
        ['a manifest of format 2', { manifest: 2 }, /format 2/],
        ['a manifest naming 2,000,000,000 bytes', { size: 2000000000 }, /no valid "size"/],
      ]) {
        // The site serves the file the manifest's digest names: only the manifest's own rules refuse it.
        site.published = { 'manifest.json': edited(made.v16.manifest, changes), 'Kestrune.fwu': made.v16.file };
        const asked = requests.length;
        await reloaded(page);
        const shown = await publishedShown(page);
        expect(told.test(shown.problem), `${what}: the page says "${shown.problem}"`);
        const fetched = requests.slice(asked).filter(name => name !== 'manifest.json');
        expect(fetched.length === 0, `${what}: the site was asked for ${fetched.join(', ')}`);
        const kept = await keptPublished(page);
        expect(kept === before, `${what}: the kept update was ${JSON.stringify(before)}, and is ${JSON.stringify(kept)}`);
      }
    },
  },
  {
    name: 'a new build of the page replaces the kept one: its service worker takes over and the old build\'s files go',
    async run(page, { site }) {
      const before = await keptOffline(page, null);
      const worker = fs.readFileSync(path.join(buildDir, 'service-worker.js'), 'utf8');
      const css = `${fs.readFileSync(path.join(buildDir, 'page.css'), 'utf8')}h1 { letter-spacing: 3px; }\n`;
      site.published = {
        'service-worker.js': Buffer.from(worker.replace(/kestrune-page-[0-9a-f]+/, 'kestrune-page-0123456789abcdef')),
        'page.css': Buffer.from(css),
      };
      await page.evaluate(() => navigator.serviceWorker.getRegistration().then(registration => registration.update()));
      let names = [];
      for (const started = Date.now(); Date.now() - started < WAIT_MS; await page.waitForTimeout(100)) {
        names = await page.evaluate(() => caches.keys());
        if (names.includes('kestrune-page-0123456789abcdef') && names.length === 2) break;
      }
      expect(names.sort().join(' ') === 'kestrune-page-0123456789abcdef kestrune-published',
        `the caches were ${before.caches.join(' ')}, and are ${names.join(' ')}`);
      site.down = true;
      await reloaded(page);
      const spacing = await page.evaluate(() => getComputedStyle(document.querySelector('h1')).letterSpacing);
      expect(spacing === '3px', `offline, the page's heading has the letter spacing ${spacing}: the old build's style`);
    },
  },
];

// The catalogues as the build ships them, by language tag.
const catalogues = Object.fromEntries(fs.readdirSync(path.join(buildDir, 'lang'))
  .filter(name => name.endsWith('.json'))
  .map(name => [name.slice(0, -'.json'.length), JSON.parse(fs.readFileSync(path.join(buildDir, 'lang', name), 'utf8'))]));
// The language whose texts are the longest, all told: the one most likely to
// break the page's layout on a narrow screen.
const longestLanguage = Object.keys(catalogues).reduce((longest, tag) => {
  const length = texts => Object.values(texts).join('').length;
  return length(catalogues[tag]) > length(catalogues[longest]) ? tag : longest;
});

// What the page shows, in its language: everything in sight but the console pane.
async function pageWords(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('main > *'))
    .filter(element => element.offsetParent !== null && !element.contains(document.getElementById('console')))
    .map(element => element.innerText).join('\n'));
}

// The English texts, or their parts between placeholders, that show in words
// of a page in the language tag, where that language has words of its own.
function englishLeftIn(words, tag) {
  const english = catalogues.en;
  const own = catalogues[tag];
  return Object.keys(english).flatMap(key => english[key].split(/\{[a-z0-9-]+\}/)
    .map(part => part.trim())
    .filter(part => part.length >= 12 && !own[key].includes(part) && words.includes(part)));
}

// The record for support, saved (its file name and text) and copied.
async function savedRecord(page) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save-record')]);
  const saved = fs.readFileSync(await download.path(), 'utf8');
  await page.click('#copy-record');
  await page.waitForFunction(() => document.getElementById('record-said').textContent !== '');
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  return { name: download.suggestedFilename(), saved, copied };
}

// The record's parts (docs/web.md): its header's fields, its transcript, taken
// by the count of bytes it announces, and its log lines.
function readRecord(text) {
  const bytes = Buffer.from(text, 'utf8');
  const start = text.indexOf('\ntranscript: ');
  expect(start > 0, `the record has no transcript: ${JSON.stringify(text.slice(0, 200))}`);
  const header = Object.fromEntries(text.slice(0, start).split('\n').slice(1)
    .map(line => [line.slice(0, line.indexOf(': ')), line.slice(line.indexOf(': ') + 2)]));
  const announced = /^transcript: (\d+) bytes[^\n]*\n/.exec(text.slice(start + 1));
  const transcriptAt = Buffer.byteLength(text.slice(0, start + 1 + announced[0].length), 'utf8');
  const transcript = bytes.subarray(transcriptAt, transcriptAt + Number(announced[1])).toString('utf8');
  const rest = bytes.subarray(transcriptAt + Number(announced[1])).toString('utf8');
  const log = /^\nend of transcript\n\nlog: (\d+) lines[^\n]*\n([\s\S]*)end of log\n$/.exec(rest);
  expect(log, `the record does not end with its log: ${JSON.stringify(rest.slice(0, 200))}`);
  const lines = log[2].split('\n').slice(0, -1);
  expect(lines.length === Number(log[1]), `the log announces ${log[1]} lines and holds ${lines.length}`);
  return { header, transcript, lines };
}

// Where the page is wider than the screen, or a button or the choice of
// language reaches out of it or does not hold its words.
async function layoutProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const width = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > width) {
      problems.push(`the page is ${document.documentElement.scrollWidth} px wide on ${width} px`);
    }
    for (const control of document.querySelectorAll('button, select')) {
      if (control.offsetParent === null) continue;
      const box = control.getBoundingClientRect();
      if (box.left < 0 || box.right > width + 0.5) problems.push(`#${control.id} stands at ${box.left}..${box.right} px`);
      if (control.scrollWidth > control.clientWidth + 1 || control.scrollHeight > control.clientHeight + 1) {
        problems.push(`#${control.id} clips "${control.textContent}"`);
      }
    }
    return problems;
  });
}

const WORDS_CASES = [
  ...[['de-DE', 'de', '2.1'], ['ja-JP', 'ja', '2.1']].map(([locale, tag, bootloader]) => ({
    name: `with ${locale} preferred, a whole update speaks ${tag} at the question, the transfer and the ending, and the console pane keeps the updater's English transcript`,
    locale,
    standIn: { config: OLDER_DEVICE, paced: false, stallWrite: { size: 512, ms: 400 } },
    async run(page) {
      const texts = catalogues[tag];
      const lang = await page.evaluate(() => [document.documentElement.lang, document.getElementById('language').value]);
      expect(lang.join(' ') === `${tag} ${tag}`, `the page's language and its choice are ${lang.join(', ')}`);
      await startWithStandIn(page, await sampleFile(page, DEMO_IMAGE_LENGTH));
      await waitForQuestion(page);
      const atQuestion = await pageWords(page);
      await expectAccessible(page, `the question, in ${tag}`);
      await page.click('#answer-yes');
      await page.waitForSelector('#transfer:not([hidden])', { timeout: WAIT_MS });
      const atTransfer = await pageWords(page);
      const figures = await page.evaluate(() => ['percent', 'blocks', 'elapsed'].map(id => document.getElementById(id).textContent));
      expect(figures.every(figure => /\d/.test(figure)), `the transfer's figures are ${JSON.stringify(figures)}`);
      const result = await waitForEnding(page);
      expectEnding(result, COMPLETED, 1);
      expect(result.transcript === expectedTranscript, 'the transcript differs from the console program\'s');
      const atEnding = await pageWords(page);
      await expectAccessible(page, `the ending, in ${tag}`);
      for (const [where, words, wanted] of [
        ['question', atQuestion, [texts['question.text'], texts['question.yes'],
          texts['question.bootloader'].replace('{version}', bootloader)]],
        ['transfer', atTransfer, [texts['transfer.keep-connected.strong'], texts['transfer.abort'], texts['transfer.stop-hint']]],
        ['ending', atEnding, [texts['ending.complete.title'], texts['ending.complete.next'], texts['record.save']]],
      ]) {
        const missing = wanted.filter(text => !words.includes(text));
        expect(missing.length === 0, `at the ${where} the page does not show ${JSON.stringify(missing)}`);
        const english = englishLeftIn(words, tag);
        expect(english.length === 0, `at the ${where} the page shows English: ${JSON.stringify(english)}`);
      }
      const pane = await page.evaluate(() => [document.getElementById('console').lang, document.getElementById('console').textContent]);
      expect(pane[0] === 'en' && pane[1].includes('Do you want to continue (Y or N)? Y'), `the console pane is ${JSON.stringify(pane)}`);
    },
  })),
  {
    name: 'the choice of language is kept across a reload, and the browser\'s languages pick the nearest catalogue',
    locale: 'de-DE',
    async run(page) {
      const heading = () => page.evaluate(() => [document.documentElement.lang, document.querySelector('#steps h2').textContent]);
      expect((await heading()).join(' ') === `de ${catalogues.de['step.port']}`, `the page starts as ${await heading()}`);
      await page.selectOption('#language', 'fr');
      await page.waitForFunction(() => document.documentElement.lang === 'fr');
      await reloaded(page);
      const after = await heading();
      const chosen = await page.evaluate(() => document.getElementById('language').value);
      expect(after.join(' ') === `fr ${catalogues.fr['step.port']}` && chosen === 'fr', `after a reload the page is ${after}, ${chosen} chosen`);
      const picks = await page.evaluate(wanted => wanted.map(tags => kestrunePage.texts.bestMatch(tags, kestrunePage.texts.languages)), [
        ['pt-PT'], ['zh-CN'], ['zh-TW', 'ja'], ['de-CH', 'en'], ['EN-gb'], ['sv-SE', 'nb'],
      ]);
      expect(picks.join(' ') === 'pt-BR zh-Hans ja de en ', `the browser's languages pick ${JSON.stringify(picks)}`);
    },
  },
  {
    name: 'the catalogue check: the catalogues pass; a text removed from one language, or one English no longer has, fails it, named',
    async run() {
      const web = path.join(__dirname, '..', '..', 'web');
      const check = folder => childProcess.spawnSync('cmake', [`-DFOLDER=${folder}`, `-DPAGE=${path.join(web, 'index.html')}`,
        '-P', path.join(web, 'check-catalogues.cmake')], { encoding: 'utf8' });
      const good = check(path.join(web, 'lang'));
      expect(good.status === 0, `the catalogues fail the check: ${good.stderr}`);
      for (const [file, change, told] of [
        ['de.json', texts => { delete texts['record.copy']; }, /de\.json: lacks "record\.copy", which en\.json has/],
        ['ja.json', texts => { texts['ending.old'] = '古い'; }, /ja\.json: has "ending\.old", which en\.json does not have/],
      ]) {
        const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-lang-'));
        try {
          for (const name of fs.readdirSync(path.join(web, 'lang'))) fs.copyFileSync(path.join(web, 'lang', name), path.join(folder, name));
          const texts = JSON.parse(fs.readFileSync(path.join(folder, file), 'utf8'));
          change(texts);
          fs.writeFileSync(path.join(folder, file), JSON.stringify(texts, null, 2));
          const result = check(folder);
          expect(result.status !== 0 && told.test(result.stderr), `the check with ${file} changed: ${result.status} ${result.stderr}`);
        } finally {
          fs.rmSync(folder, { recursive: true });
        }
      }
    },
  },
  {
    name: `at 390 px the longest language (${longestLanguage}) overflows nothing and clips no button, from the published page to the ending`,
    viewport: { width: 390, height: 844 },
    standIn: { config: OLDER_DEVICE, paced: false, stallWrite: { size: 512, ms: 400 } },
    published: made => ({ 'manifest.json': made.worded.manifest, 'Kestrune.fwu': made.worded.file }),
    async run(page) {
      await page.selectOption('#language', longestLanguage);
      await page.waitForFunction(tag => document.documentElement.lang === tag, longestLanguage);
      await page.click('#choose-port');
      await page.waitForSelector('#start:not([disabled])');
      const states = [['start', await layoutProblems(page)]];
      await page.click('#start');
      await waitForQuestion(page);
      states.push(['question', await layoutProblems(page)]);
      await page.click('#answer-yes');
      await page.waitForSelector('#transfer:not([hidden])', { timeout: WAIT_MS });
      states.push(['transfer', await layoutProblems(page)]);
      expectEnding(await waitForEnding(page), COMPLETED, 1);
      await page.click('#copy-record');
      states.push(['ending', await layoutProblems(page)]);
      const wrong = states.filter(([, problems]) => problems.length);
      expect(wrong.length === 0, `in ${longestLanguage} at 390 px: ${wrong.map(([where, problems]) => `${where}: ${problems.join('; ')}`).join(' / ')}`);
    },
  },
  ...[
    ['a complete ending', OLDER_DEVICE, 'completed', COMPLETED, 1],
    ['a data-exchange-error ending', OLDER_DEVICE + 'fault echo 3 silent\n', 'data_exchange_error', FAILED, 0],
  ].map(([what, config, ending, tail, exitCode]) => ({
    name: `the record for support after ${what}: saved and copied alike, with the run's transcript, its driver calls as --log writes them and the file's SHA-256`,
    standIn: { config, paced: false },
    async run(page) {
      const file = await sampleFile(page, 4096);
      await startWithStandIn(page, file);
      await waitForQuestion(page);
      await page.click('#answer-yes');
      const result = await waitForEnding(page);
      expectEnding(result, tail, exitCode);
      const { name, saved, copied } = await savedRecord(page);
      expect(copied === saved, 'Copy puts another text on the clipboard than Save saves');
      expect(/^kestrune-update-record-\d{4}-\d\d-\d\d-\d{6}\.txt$/.test(name), `the record is saved as ${name}`);
      const record = readRecord(saved);
      expect(record.transcript === result.transcript, 'the record\'s transcript differs from the run\'s');
      const sha256 = crypto.createHash('sha256').update(file).digest('hex');
      expect(record.header.file === `Kestrune.fwu, ${file.length} bytes, SHA-256 ${sha256}`, `the record's file: ${record.header.file}`);
      expect(record.header.port === 'USB vendor 0403, product 6001' && record.header.manifest === 'none' &&
        /^kestrune-update \d+\.\d+\.\d+, the web page$/.test(record.header.page) && /Chrome\//.test(record.header.browser),
        `the record's header: ${JSON.stringify(record.header)}`);
      const status = JSON.parse(record.header.status);
      expect(status.ending === ending && status.exit_code === exitCode && status.port === 'usb 0403:6001',
        `the record's status: ${record.header.status}`);
      // Every line as --log writes it; what the updater said, in order, is the transcript again.
      const odd = record.lines.filter(line => !/^\d+\.\d{3} ms \S/.test(line));
      expect(odd.length === 0, `lines not in the log's format: ${JSON.stringify(odd.slice(0, 3))}`);
      const said = record.lines.filter(line => / ms say "/.test(line)).map(line => JSON.parse(line.slice(line.indexOf(' say ') + 5))).join('');
      expect(said === result.transcript, 'the log\'s "say" lines do not add up to the transcript');
      // The driver's writes, each as the port took it.
      const calls = record.lines.map(line => /^\d+\.\d{3} ms ([a-z_]+)\((.*)\) -> (\d+)(?:, moved (\d+))? in \d+ us$/.exec(line)).filter(Boolean);
      const moved = calls.filter(call => call[1] === 'write' && Number(call[4]) > 0).map(call => `write(${call[4]})`);
      const written = result.calls.filter(call => call.startsWith('write('));
      expect(moved.join(' ') === written.join(' '), `the log's writes (${moved.length}) are not the port's (${written.length})`);
      const opens = calls.filter(call => call[1] === 'open' && call[3] === '0').length;
      expect(opens === result.calls.filter(call => call === 'open(9600)').length && opens === 2,
        `the log opens ${opens} times, the port at 9600 baud ${result.calls.filter(call => call === 'open(9600)').length} times`);
      expect(record.lines[record.lines.length - 1].includes(`ending ${ending} after `), `the log ends ${record.lines[record.lines.length - 1]}`);
    },
  })),
  ...[
    ['javascript:alert(document.title)', null, GERMAN_NOTES, GERMAN_NEXT_STEP],
    ['https://example.com/kestrune/settings', 'https://example.com/kestrune/settings', GERMAN_PLAIN_NOTES,
      GERMAN_PLAIN_NEXT_STEP],
  ].map(([url, href, germanNotes, germanNextStep]) => ({
    name: href
      ? 'the maker\'s name, notes and next step in German, the next step a link, and the plain words in English (and the pictures of the page in German)'
      : 'a javascript: next step is shown as text without its link, and no other link the page would not follow is followed',
    locale: 'de-DE',
    viewport: { width: 800, height: 600 },
    standIn: { config: OLDER_DEVICE, paced: false },
    published: made => ({
      'manifest.json': href ? made.wordedPlainly.manifest
        : edited(made.worded.manifest, { next_step: { text: NEXT_STEP, url } }),
      'Kestrune.fwu': (href ? made.wordedPlainly : made.worded).file,
    }),
    async run(page) {
      const shown = await publishedShown(page);
      const notesLang = await page.evaluate(() => document.getElementById('published-notes').lang);
      expect(shown.name === 'Kestrune-Hauptfirmware' && shown.notes === germanNotes && shown.notesMarkup === 0 && notesLang === 'de',
        `the page shows "${shown.name}", ${JSON.stringify(shown.notes)} in ${notesLang}, ${shown.notesMarkup} elements`);
      expect(await page.isHidden('#next-step'), 'the next step shows before the update');
      await page.click('#choose-port');
      await page.waitForSelector('#start:not([disabled])');
      if (href) await picture(page, 'published-de');
      await page.click('#start');
      await waitForQuestion(page);
      await page.click('#answer-yes');
      expectEnding(await waitForEnding(page), COMPLETED, 1);
      const nextStep = () => page.evaluate(() => {
        const place = document.getElementById('next-step-text');
        const link = place.querySelector('a');
        return { shown: document.getElementById('next-step').offsetParent !== null, text: place.textContent,
          elements: place.querySelectorAll('*').length, href: link && link.getAttribute('href'), target: link && link.target,
          rel: link && link.rel };
      });
      let step = await nextStep();
      expect(step.shown && step.text === germanNextStep, `the next step shows ${JSON.stringify(step)}`);
      if (href) {
        expect(step.href === href && step.target === '_blank' && /noopener/.test(step.rel) && step.elements === 1,
          `the next step's link: ${JSON.stringify(step)}`);
        await expectAccessible(page, 'the ending with the next step, in German');
        await picture(page, 'ending-de');
      } else {
        expect(step.href === null && step.elements === 0, `the next step links to ${step.href}`);
        const followed = await page.evaluate(links => links.map(link => followableLink(link, document.baseURI)), [
          'javascript:alert(1)', ' JavaScript:alert(1)', 'java\tscript:alert(1)', 'data:text/html,<b>x</b>', 'vbscript:x',
          'http://example.com/', '//example.com/x', 'https://example.com/x', 'settings.html', '../help/', '#top',
        ]);
        expect(followed.join(' ') === 'false false false false false false false true true true true',
          `followed: ${followed.join(' ')}`);
      }
      // Every other language shows the plain words.
      await page.selectOption('#language', 'en');
      await page.waitForFunction(() => document.documentElement.lang === 'en');
      step = await nextStep();
      const plain = await publishedShown(page);
      expect(step.text === NEXT_STEP && plain.name === 'Kestrune main firmware' && plain.notes === NOTES,
        `in English the page shows "${plain.name}", ${JSON.stringify(plain.notes)}, "${step.text}"`);
    },
  })),
];
CASES.push(...WORDS_CASES);

// Chooses the port and presses Update with the file the page holds, then Y:
// the update must complete.
async function portAndUpdate(page) {
  await page.click('#choose-port');
  await page.click('#start');
  await waitForQuestion(page);
  await page.click('#answer-yes');
  const result = await waitForEnding(page);
  expectEnding(result, COMPLETED, 1);
  return result;
}

// A manifest's text with some members changed.
function edited(manifest, changes) {
  return Buffer.from(JSON.stringify({ ...JSON.parse(manifest), ...changes }, null, 2));
}

// What the page shows of the update published with it.
async function publishedShown(page) {
  return page.evaluate(() => {
    const visible = id => document.getElementById(id).offsetParent !== null;
    const text = id => (visible(id) ? document.getElementById(id).textContent : '');
    return {
      described: visible('published'),
      name: text('published-name'),
      version: text('published-version'),
      notes: text('published-notes'),
      notesMarkup: document.getElementById('published-notes').children.length,
      file: text('published-file'),
      problem: text('published-problem'),
      alerts: Array.from(document.querySelectorAll('[role="alert"]')).filter(element => element.offsetParent !== null).length,
      picker: visible('file-input') && !document.getElementById('file-input').disabled,
      chosen: Boolean(window.kestrunePage.state.chosenFile),
    };
  });
}

// Waits until the service worker controls the page and keeps the published
// file (when one is given); returns the addresses it keeps for the published
// update, and the names of its caches.
async function keptOffline(page, published) {
  const sha256 = published ? crypto.createHash('sha256').update(published.file).digest('hex') : '';
  for (const started = Date.now(); Date.now() - started < WAIT_MS; await page.waitForTimeout(100)) {
    const kept = await page.evaluate(async digest => {
      if (!navigator.serviceWorker.controller) return null;
      const keys = await (await caches.open('kestrune-published')).keys();
      const addresses = keys.map(request => request.url.replace(/^.*\//, ''));
      const names = await caches.keys();
      return !digest || addresses.some(address => address.endsWith(`?sha256=${digest}`)) ? { addresses, caches: names } : null;
    }, sha256);
    if (kept) return kept;
  }
  throw new Error('the service worker never kept the published file');
}

// What the service worker keeps of the published update: each address with
// its length in bytes, one a line.
async function keptPublished(page) {
  return page.evaluate(async () => {
    const cache = await caches.open('kestrune-published');
    const lines = [];
    for (const request of await cache.keys()) {
      const bytes = await (await cache.match(request)).arrayBuffer();
      lines.push(`${request.url.replace(/^.*\//, '')} ${bytes.byteLength}`);
    }
    return lines.sort().join('\n');
  });
}

async function reloaded(page) {
  await page.reload();
  await page.waitForSelector('body[data-ready="yes"]', { timeout: WAIT_MS });
}

// The host's cost per block: a whole update against the simulated device
// unpaced, through the page's Web Serial driver, the core and Asyncify.
async function measureBlockCost(browser, address) {
  const blocks = 1024;
  const { context, page } = await openPage(browser, address, { standIn: { config: 'zero_time yes\n', paced: false } });
  await startWithStandIn(page, await sampleFile(page, blocks * 512));
  await page.waitForSelector('#question:not([hidden])', { timeout: WAIT_MS });
  await page.click('#answer-yes');
  await page.waitForSelector('#ending:not([hidden])', { timeout: 120000 });
  const elapsedMs = await page.evaluate(() => performance.now() - window.kestrunePage.state.transferStart);
  await context.close();
  return elapsedMs / blocks;
}

async function main() {
  fs.mkdirSync(pictures, { recursive: true });
  const made = publications();
  const site = { wasmMs: 0, published: {}, down: false };
  const { server, requests } = await serve(buildDir, site);
  const address = `http://127.0.0.1:${server.address().port}/index.html`;
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  console.log(`browser: Chromium ${browser.version()}`);
  let passed = 0;
  let failed = 0;
  const report = (name, started, error) => {
    const seconds = ((Date.now() - started) / 1000).toFixed(1);
    if (error) {
      failed += 1;
      console.log(`FAIL  ${name} (${seconds} s): ${error.message.split('\n')[0]}`);
    } else {
      passed += 1;
      console.log(`ok    ${name} (${seconds} s)`);
    }
  };
  const chosen = testCase => !options.only || options.only.test(testCase.name);

  const driverCases = DRIVER_CASES.filter(chosen);
  if (driverCases.length) {
    const opened = await openPage(browser, address);
    for (const testCase of driverCases) {
      const started = Date.now();
      try {
        await testCase.run(opened.page);
        report(testCase.name, started, null);
      } catch (error) {
        report(testCase.name, started, error);
      }
    }
    await opened.context.close();
  }
  for (const testCase of CASES.filter(chosen)) {
    const started = Date.now();
    let context = null;
    try {
      site.wasmMs = testCase.slowWasmMs || 0;
      site.published = testCase.published ? testCase.published(made) : {};
      const opened = await openPage(browser, address, testCase);
      context = opened.context;
      await testCase.run(opened.page, { site, made, requests });
      expect(opened.problems.length === 0, `the page reported: ${opened.problems.join('; ')}`);
      report(testCase.name, started, null);
    } catch (error) {
      report(testCase.name, started, error);
    } finally {
      Object.assign(site, { wasmMs: 0, published: {}, down: false });
      if (context) await context.close();
    }
  }
  // Besides its own files, the page asks only for a published update.
  const strangers = requests.filter(name => !fs.existsSync(path.join(buildDir, name)) &&
    !['manifest.json', 'Kestrune.fwu'].includes(name));
  if (strangers.length) {
    failed += 1;
    console.log(`FAIL  the page asked for files it does not have: ${[...new Set(strangers)].join(', ')}`);
  }
  console.log(`figure: axe-core found no violation in ${accessibleStates.size} states: ${[...accessibleStates].join(', ')}`);
  if (!options.only) {
    try {
      console.log(`figure: host cost per block ${(await measureBlockCost(browser, address)).toFixed(3)} ms (1024 blocks, simulated device unpaced)`);
    } catch (error) {
      console.log(`figure: host cost per block not measured: ${error.message.split('\n')[0]}`);
    }
  }
  await browser.close();
  server.close();
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

main().catch(error => {
  console.log(`FAIL  ${error.stack}`);
  process.exit(1);
});
