'use strict';
// The web page in headless Chromium: the updater's core in WebAssembly behind
// the page, its Web Serial driver against a stand-in navigator.serial whose
// port's far end is the simulated device, and the page without Web Serial.
// axe-core checks every state it reaches.
//
//   node browser_test.js BUILD_DIR EXPECTED_TRANSCRIPT [--only PATTERN]
//
// Prints the browser's name and version, one line per case, a few figures,
// then "N passed, M failed"; exits 1 when a case failed. --only runs the
// cases whose names match PATTERN (a regular expression). Screenshots of the
// page at the question and at the ending land in BUILD_DIR/screenshots.
const fs = require('fs');
const http = require('http');
const path = require('path');
const { chromium } = require('playwright-core');

const options = { only: null, positional: [] };
for (let index = 2; index < process.argv.length; index += 1) {
  const argument = process.argv[index];
  if (argument === '--only') options.only = new RegExp(process.argv[++index]);
  else options.positional.push(argument);
}
const buildDir = path.resolve(options.positional[0] || 'build/web');
const expectedTranscript = fs.readFileSync(options.positional[1], 'latin1');
const screenshots = path.join(buildDir, 'screenshots');
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const WAIT_MS = 20000;

// The device of the demo: bootloader 2.1 holding the main firmware 1.4.
const OLDER_DEVICE = 'bootloader_version 2.1\nfirmware_version 1.4\nerase_time 1500ms\nblock_write_time 4ms\n';
const QUICK_ERASE = 'erase_time 100ms\n';
const DEMO_IMAGE_LENGTH = 56 * 1024;

const TYPES = { '.svg': 'image/svg+xml', '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm' };

// Serves the build folder's page files on localhost and remembers every
// request, so that a case can tell that nothing else was asked for.
function serve(folder) {
  const requests = [];
  const server = http.createServer((request, response) => {
    const name = decodeURIComponent(new URL(request.url, 'http://localhost').pathname).replace(/^\/+/, '') || 'index.html';
    requests.push(name);
    const file = path.join(folder, name);
    const type = TYPES[path.extname(file)];
    if (!type || path.dirname(file) !== folder || !fs.existsSync(file)) {
      response.writeHead(404);
      response.end();
      return;
    }
    response.writeHead(200, { 'Content-Type': type });
    response.end(fs.readFileSync(file));
  });
  return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve({ server, requests })));
}

// Puts a stand-in navigator.serial in place before the page's scripts run:
// its port is a simulated port with the given options (web/sim_port.js).
function standInSerial(options) {
  const standIn = {
    async requestPort() {
      window.standInPort = createSimulatedPort(window.kestrunePage.state.module, options);
      return window.standInPort;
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

async function openPage(browser, address, { standIn = null, noSerial = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 900, height: 900 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', error => problems.push(String(error)));
  page.on('console', message => { if (message.type() === 'error') problems.push(message.text()); });
  if (standIn) await page.addInitScript(standInSerial, standIn);
  if (noSerial) await page.addInitScript(withoutSerial);
  await page.goto(address);
  await page.waitForSelector('body[data-ready="yes"]', { timeout: WAIT_MS });
  return { context, page, problems };
}

// An update file made by the page's own tool: the sample image, version 1.5.
async function sampleFile(page, imageLength) {
  const bytes = await page.evaluate(length => {
    const module = window.kestrunePage.state.module;
    const at = module._kestrune_sample_file(length, 1, 5);
    return Array.from(module.HEAPU8.slice(at, at + module._kestrune_sample_length()));
  }, imageLength);
  return Buffer.from(bytes);
}

async function pickFile(page, bytes) {
  await page.setInputFiles('#file-input', { name: 'Kestrune.fwu', mimeType: 'application/octet-stream', buffer: bytes });
  await page.waitForFunction(() => window.kestrunePage.state.file !== null);
}

async function startWithStandIn(page, bytes) {
  await page.click('#choose-port');
  await pickFile(page, bytes);
  await page.waitForSelector('#start:not([disabled])');
  await page.click('#start');
}

async function waitForEnding(page) {
  await page.waitForSelector('#ending:not([hidden])', { timeout: WAIT_MS });
  return page.evaluate(() => {
    const port = window.standInPort || window.kestrunePage.state.port;
    return {
      transcript: window.kestrunePage.screen.transcript,
      exitCode: window.kestrunePage.state.exitCode,
      bar: document.getElementById('bar').value,
      title: document.getElementById('ending-title').textContent,
      calls: port ? port.calls : [],
      portOpen: port ? port.opened : false,
    };
  });
}

async function flashHolds(page, image) {
  return page.evaluate(bytes => {
    const port = window.standInPort || window.kestrunePage.state.port;
    return port.flashHolds(new Uint8Array(bytes));
  }, Array.from(image));
}

function expect(condition, message) {
  if (!condition) throw new Error(message);
}

function expectEnding(result, tail, exitCode) {
  expect(result.transcript.endsWith(tail), `the transcript ends ${JSON.stringify(result.transcript.slice(-60))}`);
  expect(result.exitCode === exitCode, `exit code ${result.exitCode}, expected ${exitCode}`);
  expect(!result.portOpen, 'the port is still open');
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
async function completeUpdate(page, { imageLength, shots = null }) {
  const file = await sampleFile(page, imageLength);
  await startWithStandIn(page, file);
  await page.waitForSelector('#question:not([hidden])', { timeout: WAIT_MS });
  if (shots) await page.screenshot({ path: path.join(screenshots, `${shots}-question.png`) });
  if (shots) await expectAccessible(page, 'the question');
  await page.click('#answer-yes');
  const result = await waitForEnding(page);
  if (shots) await page.screenshot({ path: path.join(screenshots, `${shots}-ending.png`) });
  expectEnding(result, COMPLETED, 1);
  expect(result.bar === 100, `the bar shows ${result.bar}`);
  expect(await flashHolds(page, file.subarray(0, file.length - 4)), 'the flash differs from the image');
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
  await expectAccessible(page, 'the ending: stopped');
}

const CASES = [
  {
    name: 'complete update over Web Serial: the console program\'s transcript, bar at 100, flash equal to the image',
    standIn: { config: OLDER_DEVICE, paced: false },
    async run(page) {
      await expectAccessible(page, 'first load');
      const result = await completeUpdate(page, { imageLength: DEMO_IMAGE_LENGTH, shots: 'complete' });
      await expectAccessible(page, 'the ending: complete');
      expect(result.transcript === expectedTranscript, 'the transcript differs from the console program\'s');
      expect(result.calls[0] === 'open(1500000)' && result.calls.includes('open(115200)'),
        `the port was opened as ${result.calls.filter(call => call.startsWith('open')).join(', ')}`);
    },
  },
  {
    name: 'try it without a device: the simulated device at the line\'s speed',
    async run(page) {
      await pickFile(page, await sampleFile(page, 8 * 1024));
      await page.click('#try');
      await page.waitForSelector('#question:not([hidden])', { timeout: WAIT_MS });
      await page.keyboard.press('y');
      const result = await waitForEnding(page);
      expectEnding(result, COMPLETED, 1);
      expect(result.bar === 100, `the bar shows ${result.bar}`);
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
      await expectAccessible(p, 'the transfer');
      await p.click('#abort');
    }),
  },
  {
    name: 'any key during the transfer, after leaving the page was asked and refused',
    standIn: { config: OLDER_DEVICE + QUICK_ERASE, paced: true },
    run: page => abortDuringTransfer(page, async p => {
      const asked = new Promise(resolve => p.once('dialog', async dialog => {
        await dialog.dismiss();
        resolve(dialog.type());
      }));
      await p.close({ runBeforeUnload: true });
      const answer = await Promise.race([asked, new Promise(resolve => setTimeout(() => resolve('none'), 3000))]);
      expect(answer === 'beforeunload', 'the page was left without asking');
      await p.keyboard.press('x');
    }),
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
    name: 'refused blocks: the bar and the block count follow the accepted blocks only',
    standIn: { config: OLDER_DEVICE + 'fault block_answer 2 refuse\nfault block_answer 3 refuse\n', paced: false },
    async run(page) {
      await completeUpdate(page, { imageLength: 2048 });
      const blocks = await page.evaluate(() => window.kestrunePage.state.blocks);
      expect(blocks === 4, `the page counted ${blocks} blocks for an image of 4`);
    },
  },
  {
    name: 'silence: the data-exchange ending after its deadline',
    standIn: { config: OLDER_DEVICE + 'fault echo 3 silent\n', paced: false },
    async run(page) {
      await startWithStandIn(page, await sampleFile(page, 4096));
      await page.waitForSelector('#question:not([hidden])', { timeout: WAIT_MS });
      const started = Date.now();
      await page.click('#answer-yes');
      const result = await waitForEnding(page);
      const waited = Date.now() - started;
      expectEnding(result, FAILED, 0);
      expect(waited >= 1000, `the ending came after ${waited} ms, before the 1000 ms deadline`);
      await expectAccessible(page, 'the ending: data exchange error');
    },
  },
  {
    name: 'port lost mid-transfer: the data-exchange ending, the port closed',
    standIn: { config: OLDER_DEVICE + 'fault echo 5 drop\n', paced: false },
    async run(page) {
      await startWithStandIn(page, await sampleFile(page, 8192));
      await page.waitForSelector('#question:not([hidden])', { timeout: WAIT_MS });
      await page.click('#answer-yes');
      const result = await waitForEnding(page);
      expectEnding(result, FAILED, 0);
      expect(result.calls[result.calls.length - 1] === 'close', `the last port call was ${result.calls[result.calls.length - 1]}`);
    },
  },
];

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
  fs.mkdirSync(screenshots, { recursive: true });
  const { server, requests } = await serve(buildDir);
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
  for (const testCase of CASES.filter(candidate => !options.only || options.only.test(candidate.name))) {
    const started = Date.now();
    let context = null;
    try {
      const opened = await openPage(browser, address, testCase);
      context = opened.context;
      await testCase.run(opened.page);
      expect(opened.problems.length === 0, `the page reported: ${opened.problems.join('; ')}`);
      passed += 1;
      console.log(`ok    ${testCase.name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
    } catch (error) {
      failed += 1;
      console.log(`FAIL  ${testCase.name} (${((Date.now() - started) / 1000).toFixed(1)} s): ${error.message.split('\n')[0]}`);
    } finally {
      if (context) await context.close();
    }
  }
  const strangers = requests.filter(name => !fs.existsSync(path.join(buildDir, name)));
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
