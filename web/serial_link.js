'use strict';
// The converter's driver operations over a Web Serial port, for the updater's
// core (web/driver_web.cpp awaits each of them). While the port is open a
// reader keeps what arrives; a read takes from it, waiting up to the read
// window for the bytes asked for. choosePort() gives the port the user chose
// (or a stand-in); the link opens it only once the speed is known.
function createSerialLink(module, choosePort) {
  const STATUS_DEVICE_NOT_FOUND = 2;
  const STATUS_IO_ERROR = 4;
  const PARITY = ['none', 'odd', 'even'];

  let port = null;
  let options = null;
  let reader = null;
  let writer = null;
  let pumping = null;
  let lost = false;
  let pending = [];
  let pendingLength = 0;
  let wake = null;

  const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));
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

  return {
    async open() {
      port = choosePort();
      lost = false;
      return port ? 0 : STATUS_DEVICE_NOT_FOUND;
    },

    async configure(baudRate, dataBits, stopBits, parity, hardwareFlow) {
      const wanted = {
        baudRate, dataBits, stopBits, parity: PARITY[parity],
        flowControl: hardwareFlow ? 'hardware' : 'none', bufferSize: 65536,
      };
      if (options && same(options, wanted)) return 0;
      await shut();
      try {
        await port.open(wanted);
      } catch (error) {
        return STATUS_IO_ERROR;
      }
      options = wanted;
      lost = false;
      reader = port.readable.getReader();
      writer = port.writable.getWriter();
      pumping = pump(reader);
      return 0;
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
      const bytes = module.HEAPU8.slice(source, source + count);
      let timer;
      try {
        const finished = await Promise.race([
          writer.write(bytes).then(() => true),
          new Promise(resolve => { timer = setTimeout(() => resolve(false), timeoutMs); }),
        ]);
        return finished ? count : 0;
      } catch (error) {
        lost = true;
        return -STATUS_IO_ERROR;
      } finally {
        clearTimeout(timer);
      }
    },

    purge() {
      pending = [];
      pendingLength = 0;
      return 0;
    },

    async close() {
      const status = lost ? STATUS_IO_ERROR : 0;
      await shut();
      return status;
    },
  };
}
