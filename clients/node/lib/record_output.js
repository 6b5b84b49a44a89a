import { unescapeText } from './escaped_text.js';

// Reads record mode's standard output, line by line:
//   DIMENSIONS <w> <h>          the movie's size
//   OWNER <name>                the recorded window's application (windows only)
//   WINDOWFRAME <x> <y> <w> <h> the target's frame in screen coordinates
//   RECORDING <path>            the capture runs: the last start line
//   ERROR...                    something failed ("ERROR: ..." or "ERROR ...")
//   DONE frames=<n> path=<path> the movie is finished
//   SAVED path=<path> duration=<seconds>  a replay buffer's save is complete
//   SEGMENT path=<path> frames=<n>  a piece of the movie is finished (--segment)
//   PAUSED, RESUMED             a pause or resume took effect
//   PROGRESS seconds=<s> frames=<n> bytes=<n>   once a second with --progress
// Names and paths come escaped (see escaped_text.js), so every line stands
// alone; the owner and the paths are given back as they were. ERROR lines
// are kept as printed: one line each, for a person to read.

const DIMENSIONS = /^DIMENSIONS (\d+) (\d+)$/;
const WINDOWFRAME = /^WINDOWFRAME (\S+) (\S+) (\S+) (\S+)$/;
const DONE = /^DONE frames=(\d+) path=(.*)$/;
const SAVED = /^SAVED path=(.*) duration=(\S+)$/;
export const SAVE_FAILED = 'ERROR: saving the replay failed: ';
const SEGMENT = /^SEGMENT path=(.*) frames=(\d+)$/;
const PROGRESS = /^PROGRESS seconds=(\S+) frames=(\d+) bytes=(\d+)$/;

/**
 * @typedef {{ width: number, height: number, owner?: string,
 *              windowFrame?: { x: number, y: number, width: number, height: number },
 *              path: string }} StartInfo
 * @typedef {{
 *   onStart: (info: StartInfo) => void,
 *   onError: (line: string, index: number) => void,
 *   onDone: (frames: number, path: string) => void,
 *   onSaved?: (path: string, duration: number) => void,
 *   onSegment?: (path: string, frames: number) => void,
 *   onPaused?: (paused: boolean) => void,
 *   onProgress?: (progress: { seconds: number, frames: number, bytes: number }) => void,
 * }} RecordOutputHandlers
 */

export class RecordOutput {
  #handlers;
  #start = {};
  #errorCount = 0;

  /** @param {RecordOutputHandlers} handlers */
  constructor(handlers) {
    this.#handlers = handlers;
  }

  /** @param {string} line */
  line(line) {
    let m;
    if ((m = DIMENSIONS.exec(line))) {
      this.#start.width = Number(m[1]);
      this.#start.height = Number(m[2]);
    } else if (line.startsWith('OWNER ')) {
      this.#start.owner = unescapeText(line.slice('OWNER '.length));
    } else if ((m = WINDOWFRAME.exec(line))) {
      const [x, y, width, height] = m.slice(1, 5).map(Number);
      if ([x, y, width, height].every(Number.isFinite)) this.#start.windowFrame = { x, y, width, height };
    } else if (line.startsWith('RECORDING ')) {
      this.#handlers.onStart({ ...this.#start, path: unescapeText(line.slice('RECORDING '.length)) });
    } else if ((m = DONE.exec(line))) {
      this.#handlers.onDone(Number(m[1]), unescapeText(m[2]));
    } else if ((m = SAVED.exec(line))) {
      this.#handlers.onSaved?.(unescapeText(m[1]), Number(m[2]));
    } else if ((m = SEGMENT.exec(line))) {
      this.#handlers.onSegment?.(unescapeText(m[1]), Number(m[2]));
    } else if (line === 'PAUSED' || line === 'RESUMED') {
      this.#handlers.onPaused?.(line === 'PAUSED');
    } else if ((m = PROGRESS.exec(line))) {
      this.#handlers.onProgress?.({ seconds: Number(m[1]), frames: Number(m[2]), bytes: Number(m[3]) });
    } else if (line.startsWith('ERROR')) {
      this.#handlers.onError(line, this.#errorCount++);
    }
  }
}
