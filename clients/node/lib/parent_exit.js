// A recorder outlives its parent unless told otherwise: closing its
// standard input does not stop it. So while recordings run, the parent's
// exit sends each of them SIGTERM, on which the recorder finishes its movie
// cleanly (the lines it writes then are lost, the file is not).
//
// A signal that would kill the parent (SIGINT, SIGTERM, SIGHUP with no
// listener of the application's) does so without an 'exit' event; for those
// this module listens while recordings run, stops them, and then lets the
// signal take its default course. An application that listens to the signal
// itself decides what happens, recordings included.

const SIGNALS = ['SIGINT', 'SIGTERM', 'SIGHUP'];

/** @type {Set<import('node:child_process').ChildProcess>} */
const running = new Set();
const signalListeners = new Map();

function stopAll() {
  for (const child of running) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  }
}

function onExit() {
  stopAll();
}

function install() {
  process.on('exit', onExit);
  for (const sig of SIGNALS) {
    const listener = () => {
      if (process.listenerCount(sig) > 1) return;
      stopAll();
      uninstall();
      process.kill(process.pid, sig);
    };
    signalListeners.set(sig, listener);
    process.on(sig, listener);
  }
}

function uninstall() {
  process.removeListener('exit', onExit);
  for (const [sig, listener] of signalListeners) process.removeListener(sig, listener);
  signalListeners.clear();
}

/** @param {import('node:child_process').ChildProcess} child */
export function stopWithParent(child) {
  if (running.size === 0) install();
  running.add(child);
}

/** @param {import('node:child_process').ChildProcess} child */
export function forget(child) {
  if (!running.delete(child)) return;
  if (running.size === 0) uninstall();
}
