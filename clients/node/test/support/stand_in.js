// The stand-in program (test/fixtures/stand-in) and a scratch folder per
// test for what it writes down.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach } from 'node:test';
import { fileURLToPath } from 'node:url';

export const STAND_IN = fileURLToPath(new URL('../fixtures/stand-in', import.meta.url));
export const PACKAGE_DIR = fileURLToPath(new URL('../..', import.meta.url));

class Scratch {
  open() {
    this.dir = mkdtempSync(join(tmpdir(), 'tamsel-node-'));
    this.argsFile = join(this.dir, 'args');
    this.notesFile = join(this.dir, 'notes');
  }

  /**
   * Options that run the stand-in with these steps (see the fixture's header).
   * @param {string[]} steps
   */
  run(steps, extraEnv = {}) {
    return {
      binary: STAND_IN,
      env: { ...process.env, ...this.env(steps), ...extraEnv },
    };
  }

  env(steps) {
    return { STAND_IN_STEPS: steps.join('\n'), STAND_IN_ARGS: this.argsFile, STAND_IN_NOTES: this.notesFile };
  }

  /** The arguments the stand-in was started with, or null if it never ran. */
  args() {
    try {
      return readFileSync(this.argsFile, 'utf8').split('\0').slice(0, -1);
    } catch {
      return null;
    }
  }

  notes() {
    try {
      return readFileSync(this.notesFile, 'utf8').split('\n').filter((l) => l !== '');
    } catch {
      return [];
    }
  }

  remove() {
    rmSync(this.dir, { recursive: true, force: true });
  }
}

/** Escapes a text for the stand-in's `out` step (printf %b). */
export function raw(text) {
  return text.replace(/\\/g, '\\\\').replace(/\t/g, '\\t').replace(/\n/g, '\\n');
}

/** A scratch folder made anew for each test of the suite that calls this. */
export function scratchPerTest() {
  const scratch = new Scratch();
  beforeEach(() => scratch.open());
  afterEach(() => scratch.remove());
  return scratch;
}
