import { spawn } from 'node:child_process';

import { TamselCaptureError } from './errors.js';
import { LineSplitter } from './line_splitter.js';
import { abortReason, processOptions } from './process_options.js';
import { parseAudioDevices, parseTargetList } from './target_list.js';

/**
 * Runs `tamsel_capture list` and reads its lines.
 * @param {{ binary?: string, env?: Record<string, string | undefined>, signal?: AbortSignal }} [options]
 */
export function listTargets(options = {}) {
  return runList('listTargets', ['list'], parseTargetList, options);
}

/**
 * Runs `tamsel_capture list --audio` and reads its lines: the sound devices
 * that `startRecording({ audio })` takes by name.
 * @param {{ binary?: string, env?: Record<string, string | undefined>, signal?: AbortSignal }} [options]
 */
export function listAudioDevices(options = {}) {
  return runList('listAudioDevices', ['list', '--audio'], parseAudioDevices, options);
}

function runList(name, args, parse, options) {
  return new Promise((resolve, reject) => {
    if (options === null || typeof options !== 'object') throw new TypeError(`${name} takes an options object`);
    const { binary, env, signal } = processOptions(options);
    if (signal?.aborted) throw abortReason(signal);

    const lines = [];
    const trace = [];
    const stdout = new LineSplitter((line) => lines.push(line));
    const stderr = new LineSplitter((line) => trace.push(line));
    const child = spawn(binary, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let aborted = false;
    const onAbort = () => {
      aborted = true;
      child.kill('SIGTERM');
      reject(abortReason(signal));
    };
    signal?.addEventListener('abort', onAbort, { once: true });

    child.stdout.on('data', (chunk) => stdout.push(chunk));
    child.stderr.on('data', (chunk) => stderr.push(chunk));
    child.on('error', (error) => {
      if (child.pid !== undefined) return;
      signal?.removeEventListener('abort', onAbort);
      reject(new TamselCaptureError('SPAWN_FAILED', `could not run ${binary}: ${error.message}`, { cause: error }));
    });
    child.on('close', (code, sig) => {
      signal?.removeEventListener('abort', onAbort);
      if (aborted) return;
      stdout.end();
      stderr.end();
      if (sig || code !== 0) {
        const how = sig ? `was killed by ${sig}` : `exited with status ${code}`;
        reject(new TamselCaptureError('NO_LINE', `tamsel_capture ${args.join(' ')} ${how}`, { trace }));
        return;
      }
      try {
        resolve(parse(lines));
      } catch (error) {
        error.trace = trace;
        reject(error);
      }
    });
  });
}
