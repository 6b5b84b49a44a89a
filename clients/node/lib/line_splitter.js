import { StringDecoder } from 'node:string_decoder';

// Cuts a byte stream into lines on line feeds only. A read may end anywhere,
// inside a line or inside a UTF-8 sequence; only whole lines come out. A
// carriage return is kept: it belongs to the text (a window title may hold
// one).
export class LineSplitter {
  #decoder = new StringDecoder('utf8');
  #rest = '';
  #onLine;

  /** @param {(line: string) => void} onLine */
  constructor(onLine) {
    this.#onLine = onLine;
  }

  /** @param {Buffer} chunk */
  push(chunk) {
    const text = this.#rest + this.#decoder.write(chunk);
    const parts = text.split('\n');
    this.#rest = parts.pop();
    for (const line of parts) this.#onLine(line);
  }

  // A process that died in the middle of a line still said that much.
  end() {
    const text = this.#rest + this.#decoder.end();
    this.#rest = '';
    if (text !== '') this.#onLine(text);
  }
}
