import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';

import { TamselCaptureError } from './errors.js';
import { LineSplitter } from './line_splitter.js';
import { recordArguments } from './options.js';
import { forget, stopWithParent } from './parent_exit.js';
import { abortReason, processOptions } from './process_options.js';
import { RecordOutput, SAVE_FAILED } from './record_output.js';

const TRACE_TAIL = 50;

// Neither promise may take a process down because nobody awaited it: a
// caller that only awaits `finished` must not die of `started`'s rejection.
function quiet(promise) {
  promise.catch(() => {});
  return promise;
}

// A promise settled once: later answers are ignored.
function deferred() {
  const d = { settled: false };
  const promise = new Promise((resolve, reject) => {
    d.resolve = (value) => {
      if (d.settled) return;
      d.settled = true;
      resolve(value);
    };
    d.reject = (error) => {
      if (d.settled) return;
      d.settled = true;
      reject(error);
    };
  });
  d.promise = quiet(promise);
  return d;
}

/**
 * One run of `tamsel_capture record`. Events: 'trace' (each line of standard
 * error), 'errorLine' (each line of standard output that begins ERROR, as it
 * comes), 'saved' ({ path, duration } of each replay saved), 'progress'
 * ({ seconds, frames, bytes }, once a second with the progress option),
 * 'segment' ({ path, frames } of each piece finished with the segment option).
 */
export class Recording extends EventEmitter {
  #child;
  #started = deferred();
  #finished = deferred();
  #stopAsked = false;
  #abortReason = undefined;
  #errors = [];
  #trace = [];
  #sawLine = false;
  #done = null;
  #signal;
  #onAbort;
  #replay = false;
  // The saves asked for and not yet answered, oldest first: the recorder
  // answers them in order.
  #saves = [];
  #paused = false;
  // pause() and resume() calls waiting for their line: { paused, resolve, reject }.
  #pauseWaiters = [];

  /** @param {Record<string, unknown>} options */
  constructor(options) {
    super();
    const { args } = recordArguments(options);
    this.#replay = options.replayBuffer !== undefined;
    const { binary, env, signal } = processOptions(options);
    if (signal?.aborted) throw abortReason(signal);

    const output = new RecordOutput({
      onStart: (info) => this.#started.resolve(info),
      onSaved: (path, duration) => {
        this.#saves.shift()?.resolve({ path, duration });
        this.emit('saved', { path, duration });
      },
      onError: (line, index) => {
        if (line.startsWith(SAVE_FAILED)) this.#saves.shift()?.reject(new TamselCaptureError('SAVE_FAILED', line, { line, trace: this.#traceTail() }));
        this.#errors[index] = line;
        this.emit('errorLine', line);
        this.#started.reject(new TamselCaptureError('ERROR_LINE', line, { line, trace: this.#traceTail() }));
      },
      // Settled when the process has ended: by then every line of both
      // channels has been read and given to its listeners.
      onDone: (frames, path) => {
        this.#done = { frames, path };
      },
      onPaused: (paused) => {
        this.#paused = paused;
        const waiting = this.#pauseWaiters;
        this.#pauseWaiters = waiting.filter((w) => w.paused !== paused);
        for (const w of waiting) if (w.paused === paused) w.resolve();
      },
      onProgress: (progress) => this.emit('progress', progress),
      onSegment: (path, frames) => this.emit('segment', { path, frames }),
    });
    const stdout = new LineSplitter((line) => {
      this.#sawLine = true;
      output.line(line);
    });
    const stderr = new LineSplitter((line) => {
      this.#trace.push(line);
      if (this.#trace.length > TRACE_TAIL) this.#trace.shift();
      this.emit('trace', line);
    });

    const child = spawn(binary, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.#child = child;
    // The recorder may be gone when the stop is written; that is no error.
    child.stdin.on('error', () => {});
    child.stdout.on('data', (chunk) => stdout.push(chunk));
    child.stdout.on('end', () => stdout.end());
    child.stderr.on('data', (chunk) => stderr.push(chunk));
    child.stderr.on('end', () => stderr.end());
    child.on('error', (error) => {
      // Only a program that never ran ends here; a running one ends in 'close'.
      if (child.pid !== undefined) return;
      const failure = new TamselCaptureError('SPAWN_FAILED', `could not run ${binary}: ${error.message}`, { cause: error });
      this.#end();
      this.#started.reject(failure);
      this.#finished.reject(failure);
    });
    child.on('close', (code, sig) => this.#closed(code, sig));

    if (child.pid !== undefined) stopWithParent(child);
    if (signal) {
      this.#signal = signal;
      this.#onAbort = () => {
        this.#abortReason = abortReason(signal);
        this.stop();
      };
      signal.addEventListener('abort', this.#onAbort, { once: true });
    }
  }

  /** Resolves once the start lines are in (RECORDING); see the README. */
  get started() {
    return this.#started.promise;
  }

  /** Resolves once the process has ended: with the DONE line's frames and path, or with path null and the reason. */
  get finished() {
    return this.#finished.promise;
  }

  /** The recorder's process id; undefined when it could not be started. */
  get pid() {
    return this.#child.pid;
  }

  /**
   * Asks the recorder to stop ("stop" on its standard input) and returns
   * `finished`. Calling it again, or after the end, only returns `finished`.
   */
  stop() {
    if (!this.#stopAsked && !this.#finished.settled && this.#child.pid !== undefined) {
      this.#stopAsked = true;
      if (this.#child.stdin.writable) this.#child.stdin.write('stop\n');
    }
    return this.finished;
  }

  /**
   * With replayBuffer: writes the last seconds as a new movie ("save" on the
   * recorder's standard input). Resolves with its { path, duration } once it
   * is complete; rejects when the save fails, when there is no replay
   * buffer, or when the recording ends first.
   */
  save() {
    if (!this.#replay) return Promise.reject(new TypeError('save needs a recording started with replayBuffer'));
    if (this.#stopAsked || this.#finished.settled || !this.#child.stdin.writable) {
      return Promise.reject(new TamselCaptureError('NOT_RECORDING', 'the recording is ending: nothing is saved any more'));
    }
    const d = deferred();
    this.#saves.push(d);
    this.#child.stdin.write('save\n');
    return d.promise;
  }

  /** Pauses the recording ("pause" on standard input); resolves on PAUSED. */
  pause() {
    return this.#askPaused(true);
  }

  /** Resumes a paused recording ("resume"); resolves on RESUMED. */
  resume() {
    return this.#askPaused(false);
  }

  // The recorder takes the commands only once it has started, and says
  // nothing on standard output to one that changes nothing: such a call
  // resolves at once.
  async #askPaused(paused) {
    await this.started;
    const word = paused ? 'pause' : 'resume';
    if (this.#stopAsked || this.#finished.settled || !this.#child.stdin.writable) {
      throw new TamselCaptureError('STOPPED', `cannot ${word}: the recording is stopped`, { trace: this.#traceTail() });
    }
    if (this.#paused === paused && !this.#pauseWaiters.some((w) => w.paused !== paused)) return;
    await new Promise((resolve, reject) => {
      this.#pauseWaiters.push({ paused, resolve, reject });
      this.#child.stdin.write(`${word}\n`);
    });
  }

  #traceTail() {
    return [...this.#trace];
  }

  #end() {
    forget(this.#child);
    this.#signal?.removeEventListener('abort', this.#onAbort);
  }

  #closed(code, sig) {
    this.#end();
    for (const d of this.#saves.splice(0)) {
      d.reject(new TamselCaptureError('NOT_RECORDING', 'the recording ended before the save was answered', { trace: this.#traceTail() }));
    }
    for (const w of this.#pauseWaiters) {
      w.reject(new TamselCaptureError('STOPPED', `the recording ended before it was ${w.paused ? 'paused' : 'resumed'}`, { trace: this.#traceTail() }));
    }
    this.#pauseWaiters = [];
    const how = sig ? `was killed by ${sig}` : `exited with status ${code}`;
    const trace = this.#traceTail();
    if (!this.#started.settled) {
      let error;
      if (this.#stopAsked) {
        error = new TamselCaptureError('STOPPED', 'the recording was stopped before it started', { trace, cause: this.#abortReason });
      } else if (!this.#sawLine) {
        error = new TamselCaptureError('NO_LINE', `tamsel_capture ${how} without printing a line`, { trace });
      } else {
        error = new TamselCaptureError('NO_LINE', `tamsel_capture ${how} before its RECORDING line`, { trace });
      }
      this.#started.reject(error);
    }
    if (this.#done) {
      this.#finished.resolve({ ...this.#done, errors: [...this.#errors] });
      return;
    }
    let reason;
    if (this.#errors.length > 0) reason = this.#errors[0];
    else if (sig || code !== 0) reason = `tamsel_capture ${how} without a DONE line`;
    else reason = 'the recording ended before its first frame: no movie was written';
    this.#finished.resolve({ frames: 0, path: null, errors: [...this.#errors], reason });
  }
}

/** @param {Record<string, unknown>} options */
export function startRecording(options) {
  return new Recording(options);
}
