// A parent that ends, in any of the usual ways, stops the recordings it
// started: the recorder keeps running after its parent otherwise, since the
// end of its standard input is no stop.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { setTimeout as sleep } from 'node:timers/promises';
import { describe, it } from 'node:test';

import { raw, scratchPerTest, STAND_IN } from './support/stand_in.js';

const INDEX = new URL('../index.js', import.meta.url).href;

describe('a parent that ends stops its recordings', () => {
  const scratch = scratchPerTest();

  const endings = [
    { name: 'process.exit()', code: 'process.exit(0);', exit: [0, null], notes: ['SIGTERM', 'ended'] },
    { name: 'an uncaught exception', code: 'throw new Error("crash");', exit: [1, null], notes: ['SIGTERM', 'ended'] },
    {
      name: 'SIGTERM with no listener of its own: the parent still dies of it',
      code: 'process.kill(process.pid, "SIGTERM"); setTimeout(() => {}, 5000);',
      exit: [null, 'SIGTERM'],
      notes: ['SIGTERM', 'ended'],
    },
    {
      name: 'SIGINT that the application handles: it stops the recording itself',
      code: 'process.on("SIGINT", () => rec.stop().then(() => process.exit(3))); process.kill(process.pid, "SIGINT");',
      exit: [3, null],
      notes: ['stdin: stop', 'ended'],
    },
  ];
  for (const e of endings) {
    it(e.name, async () => {
      // The pause between RECORDING and the wait: the parent's stop comes the
      // moment it reads the line, and must count however late the recorder
      // gets to waiting for it.
      const steps = [`out ${raw('DIMENSIONS 2 2\nWINDOWFRAME 0.0 0.0 2.0 2.0\nRECORDING p.mp4\n')}`, 'sleep 0.5', 'wait-stop', 'note ended'];
      const program = `
        import { startRecording } from ${JSON.stringify(INDEX)};
        const rec = startRecording({ display: 1, out: 'p.mp4', binary: ${JSON.stringify(STAND_IN)} });
        await rec.started;
        ${e.code}`;
      const parent = spawn(process.execPath, ['--input-type=module', '-e', program], {
        env: { ...process.env, ...scratch.env(steps) },
        stdio: ['ignore', 'ignore', 'pipe'],
      });
      let stderr = '';
      parent.stderr.on('data', (d) => { stderr += d; });
      const [code, signal] = await once(parent, 'close');
      assert.deepEqual([code, signal], e.exit, stderr);
      for (let i = 0; i < 100 && !scratch.notes().includes('ended'); i++) await sleep(50);
      assert.deepEqual(scratch.notes(), e.notes);
    });
  }
});
