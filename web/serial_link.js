'use strict';
// The converter's driver operations over a Web Serial port, for the updater's
// core (web/driver_web.cpp awaits each of them). While the port is open a
// reader keeps what arrives; a read takes from it, waiting up to the read
// window for the bytes asked for. choosePort() gives the port the user chose
// (or a stand-in). Opening opens it at the converter's default settings, so
// that a port that cannot be opened (another program holds it) fails the
// opening; a Web Serial port takes its speed and framing as it opens, so a
// change of them opens it again.
//
// A write counts what the port has taken: the write time-out bounds the wait
// for the port to take the bytes (its writer being ready), and bytes handed to
// the writer are the port's for good, so they are counted whole even when the
// port has not finished sending them as the time-out ends. A write the port
// does not take in time hands over nothing and counts 0. So the core never
// sends again what has already gone.
//
// The link also times the answers to short requests (a few bytes written
// while nothing waits to be read: the hand-over, the version query, the
// erase, a block's verdict): from the request to the answer's first bytes.
// A device answers most of them at once, but the converter holds a short
// answer back until its latency timer runs out, so the quickest of them
// shows the timer: about 16 ms at the converter's default, 1 to 3 ms at the
// low-latency setting or with no timer at all.
function createSerialLink(module, choosePort) {
  const STATUS_DEVICE_NOT_FOUND = 2;
  const STATUS_IO_ERROR = 4;
  const PARITY = ['none', 'odd', 'even'];
  const BUFFER_SIZE = 65536;
  // The converter's settings before any is set: 9600 baud, 8N1, no flow control.
  const DEFAULT_OPTIONS = {
    baudRate: 9600, dataBits: 8, stopBits: 1, parity: 'none', flowControl: 'none', bufferSize: BUFFER_SIZE,
  };

  let port = null;
  let options = null;
  let reader = null;
  let writer = null;
  let pumping = null;
  let lost = false;
  let pending = [];
  let pendingLength = 0;
  let wake = null;
  // A short request is at most this many bytes.
  const SHORT_REQUEST = 8;
  // When the short request that waits for its answer was written, and the
  // quickest answer since the port was opened, in ms (null: none yet).
  let askedAt = null;
  let quickestAnswer = null;

  const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));
  // Whether the promise settles before the page's clock reaches deadline:
  // 'done', 'failed' or 'late'.
  function settledBy(promise, deadline) {
    let timer;
    return Promise.race([
      promise.then(() => 'done', () => 'failed'),
      new Promise(resolve => { timer = setTimeout(() => resolve('late'), Math.max(deadline - performance.now(), 0)); }),
    ]).finally(() => clearTimeout(timer));
  }
  const same = (a, b) => Object.keys(b).every(key => a[key] === b[key]);

  function notify() {
    if (wake) {
      const resolve = wake;
      wake = null;
      resolve();
    }
  }

  // Moves what arrives into the pending chunks until the port closes or fails.
  async function pump(activeReader) {
    try {
      for (;;) {
        const { value, done } = await activeReader.read();
        if (done) break;
        if (value && value.length) {
          if (askedAt !== null) {
            const took = performance.now() - askedAt;
            quickestAnswer = quickestAnswer === null ? took : Math.min(quickestAnswer, took);
            askedAt = null;
          }
          pending.push(value);
          pendingLength += value.length;
          notify();
        }
      }
    } catch (error) {
      lost = true;
      notify();
    }
  }

  async function shut() {
    if (reader) {
      try { await reader.cancel(); } catch (error) { /* lost already */ }
      try { reader.releaseLock(); } catch (error) { /* released */ }
      reader = null;
    }
    if (pumping) {
      await pumping;
      pumping = null;
    }
    if (writer) {
      try { writer.releaseLock(); } catch (error) { /* released */ }
      writer = null;
    }
    if (options) {
      options = null;
      try { await port.close(); } catch (error) { /* the port is gone */ }
    }
    pending = [];
    pendingLength = 0;
    askedAt = null;
  }

  // Copies up to count pending bytes into the core's memory at dest.
  function take(dest, count) {
    let copied = 0;
    while (copied < count && pending.length) {
      const chunk = pending[0];
      const part = Math.min(chunk.length, count - copied);
      module.HEAPU8.set(chunk.subarray(0, part), dest + copied);
      copied += part;
      if (part === chunk.length) pending.shift();
      else pending[0] = chunk.subarray(part);
    }
    pendingLength -= copied;
    return copied;
  }

  // Opens the port with the options and starts taking in what arrives;
  // false when the port refuses.
  async function openWith(wanted) {
    try {
      await port.open(wanted);
    } catch (error) {
      return false;
    }
    options = wanted;
    lost = false;
    reader = port.readable.getReader();
    writer = port.writable.getWriter();
    pumping = pump(reader);
    return true;
  }

  return {
    async open() {
      port = choosePort();
      lost = false;
      quickestAnswer = null;
      if (!port) return STATUS_DEVICE_NOT_FOUND;
      return (await openWith(DEFAULT_OPTIONS)) ? 0 : STATUS_DEVICE_NOT_FOUND;
    },

    async configure(baudRate, dataBits, stopBits, parity, hardwareFlow) {
      const wanted = {
        baudRate, dataBits, stopBits, parity: PARITY[parity],
        flowControl: hardwareFlow ? 'hardware' : 'none', bufferSize: BUFFER_SIZE,
      };
      if (options && same(options, wanted)) return 0;
      await shut();
      return (await openWith(wanted)) ? 0 : STATUS_IO_ERROR;
    },

    async read(dest, wanted, timeoutMs) {
      const deadline = performance.now() + timeoutMs;
      while (options && !lost && pendingLength < wanted) {
        const left = deadline - performance.now();
        if (left <= 0) break;
        let timer;
        await new Promise(resolve => {
          wake = resolve;
          timer = setTimeout(resolve, left);
        });
        clearTimeout(timer);
        wake = null;
      }
      if (!options || (lost && pendingLength === 0)) {
        // A failed read still takes its window, as the converter's driver does.
        await sleep(timeoutMs);
        return -STATUS_IO_ERROR;
      }
      return take(dest, wanted);
    },

    async write(source, count, timeoutMs) {
      if (!options || lost) {
        await sleep(timeoutMs);
        return -STATUS_IO_ERROR;
      }
      const deadline = performance.now() + timeoutMs;
      if (!(writer.desiredSize > 0)) {
        const ready = await settledBy(writer.ready, deadline);
        if (ready !== 'done') return lost || ready === 'failed' ? -STATUS_IO_ERROR : 0;
      }
      askedAt = count <= SHORT_REQUEST && pendingLength === 0 ? performance.now() : null;
      const sent = writer.write(module.HEAPU8.slice(source, source + count));
      sent.catch(() => {
        lost = true;
        notify();
      });
      // Waits for the port to send them, within the same time-out; counted
      // whole either way once handed over, unless the port fails them.
      return (await settledBy(sent, deadline)) === 'failed' ? -STATUS_IO_ERROR : count;
    },

    // Lets the reader take in what the port holds already, then drops it all.
    async purge() {
      await sleep(0);
      pending = [];
      pendingLength = 0;
      return 0;
    },

    // Whether the port went away (a read or write failed) since it was opened.
    lost() {
      return lost;
    },

    // The quickest answer to a short request since the port was opened, in
    // ms; null when none came.
    quickestAnswerMs() {
      return quickestAnswer;
    },

    async close() {
      const status = lost ? STATUS_IO_ERROR : 0;
      await shut();
      return status;
    },
  };
}
