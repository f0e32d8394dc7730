'use strict';
// A serial port whose far end is the simulated device compiled into the page
// (web/sim_port.cpp): "Try it without a device" uses one, and the browser
// tests put one behind a stand-in navigator.serial. It behaves as a Web
// Serial port does: open with a speed and framing, a readable and a writable
// stream, close; when the device's fault plan drops the connection, the
// readable stream fails as it does when a converter is unplugged.
//
// options:
//   config  the simulated device in its text form (settings and faults)
//   paced   true: the device's time is the page's (the line's true speed);
//           false: its time jumps to its next answer at once
//   chunk   at most this many bytes per chunk read (0: all that has arrived)
//   splitFirst {bytes, pauseMs}: the first time more than `bytes` have
//           arrived, hand over only those, then hold the rest for pauseMs
function createSimulatedPort(module, { config = '', paced = true, chunk = 0, splitFirst = null } = {}) {
  const text = new TextEncoder().encode(config + '\0');
  const configAt = module._malloc(text.length);
  module.HEAPU8.set(text, configAt);
  const started = module._kestrune_sim_start(configAt);
  module._free(configAt);
  if (!started) {
    throw new Error('simulated device: ' + module.UTF8ToString(module._kestrune_sim_error()));
  }

  const startedAt = performance.now();
  let virtualUs = 0;
  const now = () => (paced ? (performance.now() - startedAt) * 1000 : virtualUs);
  const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));
  // Gives the page's other tasks (keys, drawing) a turn without a timer's delay.
  const yieldTask = () => new Promise(resolve => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => resolve();
    channel.port2.postMessage(0);
  });

  const calls = [];
  let opened = false;
  let readable = null;
  let writable = null;
  let poke = null;
  let split = splitFirst;

  function poked() {
    return new Promise(resolve => { poke = resolve; });
  }
  function wakeReader() {
    if (poke) {
      const resolve = poke;
      poke = null;
      resolve();
    }
  }
  const connected = () => module._kestrune_sim_connected() !== 0;
  const lostError = () => new DOMException('The device has been lost.', 'NetworkError');

  // Bytes that have reached the host by now, at most max of them.
  function takeArrived(max) {
    const at = module._malloc(max);
    const count = module._kestrune_sim_take(at, max, now());
    const bytes = module.HEAPU8.slice(at, at + count);
    module._free(at);
    return bytes;
  }

  async function pull(controller) {
    for (;;) {
      if (!opened) return;
      if (!connected()) {
        controller.error(lostError());
        return;
      }
      const next = module._kestrune_sim_next_output_us();
      if (next >= 0 && !paced) {
        virtualUs = Math.max(virtualUs, next);
      } else if (next >= 0 && next > now()) {
        await sleep(Math.min((next - now()) / 1000, 20));
        continue;
      }
      if (next < 0) {
        await Promise.race([poked(), sleep(paced ? 20 : 5)]);
        continue;
      }
      // Unpaced, everything on its way arrives together, packet by packet.
      let bytes = takeArrived(chunk || 65536);
      while (!paced && !chunk && module._kestrune_sim_next_output_us() >= 0) {
        virtualUs = Math.max(virtualUs, module._kestrune_sim_next_output_us());
        const more = takeArrived(65536);
        const joined = new Uint8Array(bytes.length + more.length);
        joined.set(bytes);
        joined.set(more, bytes.length);
        bytes = joined;
      }
      if (split && bytes.length > split.bytes) {
        controller.enqueue(bytes.slice(0, split.bytes));
        const rest = bytes.slice(split.bytes);
        const pauseMs = split.pauseMs;
        split = null;
        await sleep(pauseMs);
        if (opened) controller.enqueue(rest);
        return;
      }
      if (bytes.length) {
        controller.enqueue(bytes);
        if (chunk) await sleep(1);
        else await yieldTask();
        return;
      }
    }
  }

  function framedBaud(options) {
    const eightNone = (options.dataBits ?? 8) === 8 && (options.stopBits ?? 1) === 1 &&
      (options.parity ?? 'none') === 'none';
    return eightNone ? options.baudRate : 0;
  }

  return {
    calls,
    get opened() { return opened; },
    get readable() { return readable; },
    get writable() { return writable; },
    getInfo() { return { usbVendorId: 0x0403, usbProductId: 0x6001 }; },
    flashHolds(image) {
      const at = module._malloc(image.length);
      module.HEAPU8.set(image, at);
      const holds = module._kestrune_sim_flash_holds(at, image.length) !== 0;
      module._free(at);
      return holds;
    },
    blocksWritten() { return module._kestrune_sim_blocks_written(); },

    async open(options) {
      if (opened) throw new DOMException('The port is already open.', 'InvalidStateError');
      if (!connected()) throw new DOMException('Failed to open serial port.', 'NetworkError');
      calls.push(`open(${options.baudRate})`);
      opened = true;
      module._kestrune_sim_set_baud(framedBaud(options), now());
      readable = new ReadableStream({ pull }, { highWaterMark: 0 });
      writable = new WritableStream({
        write(bytes) {
          if (!connected()) throw lostError();
          calls.push(`write(${bytes.length})`);
          const at = module._malloc(bytes.length);
          module.HEAPU8.set(bytes, at);
          module._kestrune_sim_receive(at, bytes.length, now());
          module._free(at);
          wakeReader();
        },
      });
    },

    async close() {
      if (!opened) throw new DOMException('The port is already closed.', 'InvalidStateError');
      calls.push('close');
      opened = false;
      wakeReader();
      module._kestrune_sim_set_baud(0, now());
      module._kestrune_sim_discard(now());
      readable = null;
      writable = null;
    },
  };
}
