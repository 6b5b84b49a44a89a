// The real recorder and the project's test window, on the X server that
// DISPLAY names (scripts/test starts Xvfb). TAMSEL_CAPTURE_BIN and
// TAMSEL_TEST_WINDOW name the programs; by default those of the repository's
// build/ folder.
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const BUILD = fileURLToPath(new URL('../../../../build/', import.meta.url));

export const RECORDER = process.env.TAMSEL_CAPTURE_BIN || `${BUILD}tamsel_capture`;
export const TEST_WINDOW = process.env.TAMSEL_TEST_WINDOW || `${BUILD}tests/tamsel_test_window`;

/** What the real-recorder tests need, or the reason they cannot run. */
export function recorderSetupProblem() {
  if (!process.env.DISPLAY) return 'DISPLAY is not set: these tests need an X server (scripts/test starts Xvfb)';
  for (const program of [RECORDER, TEST_WINDOW]) {
    if (!existsSync(program)) return `${program} is missing: build it first (cmake --build build --target tamsel_capture tamsel_test_window)`;
  }
  return null;
}

// The X11 backend whatever desktop the tests run on.
export const RECORDER_ENV = { ...process.env, TAMSEL_CAPTURE_BACKEND: 'x11' };

/**
 * Opens a test window and waits until it is mapped.
 * @param {string[]} args options of tamsel_test_window
 * @returns {Promise<{ id: number, close: () => Promise<void> }>}
 */
export async function openTestWindow(args) {
  const child = spawn(TEST_WINDOW, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const [line] = await Promise.race([
    once(lines, 'line'),
    once(child, 'exit').then(([code]) => { throw new Error(`the test window exited (${code}) before it was mapped`); }),
  ]);
  const m = /^WINDOW (\d+)$/.exec(line);
  if (!m) throw new Error(`the test window said ${JSON.stringify(line)}`);
  return {
    id: Number(m[1]),
    close: async () => {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await once(child, 'exit');
      }
    },
  };
}

/** What ffprobe reads from a movie: codec, size and the frames it decodes. */
export function probe(path) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0',
    '-show_entries', 'stream=codec_name,width,height,nb_read_frames', '-of', 'default=noprint_wrappers=1', path], { encoding: 'utf8' });
  return Object.fromEntries(out.trim().split('\n').map((l) => l.split('=')));
}

/**
 * What the movie was encoded with: ffprobe's profile, and the settings x264
 * writes into the stream (its "options:" text) as name -> value.
 */
export function encoderSettings(path) {
  const profile = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=profile',
    '-of', 'default=noprint_wrappers=1:nokey=1', path], { encoding: 'utf8' }).trim();
  const options = /options: ([ -~]*)/.exec(readFileSync(path).toString('latin1'));
  if (!options) throw new Error(`${path} holds no x264 settings`);
  return { profile, x264: Object.fromEntries(options[1].split(' ').map((kv) => kv.split('='))) };
}
