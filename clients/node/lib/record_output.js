// Reads record mode's standard output, line by line:
//   DIMENSIONS <w> <h>          the movie's size
//   OWNER <name>                the recorded window's application (windows only)
//   WINDOWFRAME <x> <y> <w> <h> the target's frame in screen coordinates
//   RECORDING <path>            the capture runs: the last start line
//   ERROR...                    something failed ("ERROR: ..." or "ERROR ...")
//   DONE frames=<n> path=<path> the movie is finished
// Texts are printed unchanged, so a path or a name may run over several
// lines. The path is the one this client passed, so RECORDING and DONE take
// exactly as many lines as it holds; any other line that begins with no
// known word continues the OWNER or ERROR line before it.

const DIMENSIONS = /^DIMENSIONS (\d+) (\d+)$/;
const WINDOWFRAME = /^WINDOWFRAME (\S+) (\S+) (\S+) (\S+)$/;
const DONE = /^DONE frames=(\d+) path=([\s\S]*)$/;
const KNOWN = /^(DIMENSIONS |OWNER |WINDOWFRAME |RECORDING |DONE |ERROR)/;

/**
 * @typedef {{ width: number, height: number, owner?: string,
 *              windowFrame?: { x: number, y: number, width: number, height: number },
 *              path: string }} StartInfo
 * @typedef {{
 *   onStart: (info: StartInfo) => void,
 *   onError: (line: string, index: number) => void,
 *   onErrorContinued: (text: string, index: number) => void,
 *   onDone: (frames: number, path: string) => void,
 * }} RecordOutputHandlers
 */

export class RecordOutput {
  #handlers;
  #pathLines;
  #start = {};
  // A line still taking continuation lines: { kind, text, linesLeft? , index? }
  #open = null;
  #errorCount = 0;

  /**
   * @param {string} outPath the --out value as passed
   * @param {RecordOutputHandlers} handlers
   */
  constructor(outPath, handlers) {
    this.#handlers = handlers;
    this.#pathLines = outPath.split('\n').length - 1;
  }

  /** @param {string} line */
  line(line) {
    const open = this.#open;
    if (open && open.linesLeft > 0) {
      open.text += `\n${line}`;
      open.linesLeft -= 1;
      if (open.linesLeft === 0) this.#close();
      return;
    }
    if (!KNOWN.test(line)) {
      if (open) {
        open.text += `\n${line}`;
        if (open.kind === 'error') this.#handlers.onErrorContinued(open.text, open.index);
      }
      return;
    }
    this.#close();
    this.#begin(line);
  }

  // The end of standard output: what is still open is as complete as it gets.
  end() {
    this.#close();
  }

  #begin(line) {
    let m;
    if ((m = DIMENSIONS.exec(line))) {
      this.#start.width = Number(m[1]);
      this.#start.height = Number(m[2]);
    } else if (line.startsWith('OWNER ')) {
      this.#open = { kind: 'owner', text: line.slice('OWNER '.length), linesLeft: 0 };
    } else if ((m = WINDOWFRAME.exec(line))) {
      const [x, y, width, height] = m.slice(1, 5).map(Number);
      if ([x, y, width, height].every(Number.isFinite)) this.#start.windowFrame = { x, y, width, height };
    } else if (line.startsWith('RECORDING ')) {
      this.#open = { kind: 'recording', text: line.slice('RECORDING '.length), linesLeft: this.#pathLines };
    } else if (line.startsWith('DONE ')) {
      this.#open = { kind: 'done', text: line, linesLeft: this.#pathLines };
    } else if (line.startsWith('ERROR')) {
      const index = this.#errorCount++;
      this.#open = { kind: 'error', text: line, linesLeft: 0, index };
      this.#handlers.onError(line, index);
      return;
    }
    if (this.#open && this.#open.linesLeft === 0 && this.#open.kind !== 'owner') this.#close();
  }

  #close() {
    const open = this.#open;
    this.#open = null;
    if (!open) return;
    if (open.kind === 'owner') {
      this.#start.owner = open.text;
    } else if (open.kind === 'recording') {
      this.#handlers.onStart({ ...this.#start, path: open.text });
    } else if (open.kind === 'done') {
      const m = DONE.exec(open.text);
      if (m) this.#handlers.onDone(Number(m[1]), m[2]);
    }
  }
}
