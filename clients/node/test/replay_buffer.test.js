// replayBuffer and save() against the stand-in: the option, the command on
// standard input and the lines that answer it.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { startRecording, TamselCaptureError } from '../index.js';
import { raw, scratchPerTest } from './support/stand_in.js';

function out(...lines) {
  return `out ${raw(lines.map((l) => `${l}\n`).join(''))}`;
}

describe('a replay buffer', () => {
  const scratch = scratchPerTest();

  it('passes --replay-buffer, answers each save in order with its path and length, and a failed save with its line', async () => {
    const recording = startRecording({
      display: 1, out: '/tmp/clip.mp4', replayBuffer: 30,
      ...scratch.run([out('RECORDING /tmp/clip.mp4'),
        'wait-save', out('SAVED path=/tmp/a\\tb-replay-1.mp4 duration=30.412'),
        'wait-save', out('ERROR: saving the replay failed: No space left on device'),
        'wait-stop', out('DONE frames=0 path='), 'sleep 0.1']),
    });
    const saved = [];
    recording.on('saved', (s) => saved.push(s));
    await recording.started;
    assert.deepEqual(await recording.save(), { path: '/tmp/a\tb-replay-1.mp4', duration: 30.412 });
    await assert.rejects(recording.save(), (e) => e instanceof TamselCaptureError && e.code === 'SAVE_FAILED' &&
      e.line === 'ERROR: saving the replay failed: No space left on device');
    assert.deepEqual(await recording.stop(), {
      frames: 0, path: '', errors: ['ERROR: saving the replay failed: No space left on device'],
    });
    assert.deepEqual(saved, [{ path: '/tmp/a\tb-replay-1.mp4', duration: 30.412 }]);
    assert.deepEqual(scratch.args(), ['record', '--display', '1', '--out', '/tmp/clip.mp4', '--replay-buffer', '30']);
    assert.deepEqual(scratch.notes(), ['stdin: save', 'stdin: save', 'stdin: stop']);
    await assert.rejects(recording.save(), (e) => e.code === 'NOT_RECORDING');
  });

  it('a save the recorder never answers is rejected when it ends; without the option save() is refused', async () => {
    const recording = startRecording({
      display: 1, out: '/tmp/clip.mp4', replayBuffer: 5,
      ...scratch.run([out('RECORDING /tmp/clip.mp4'), 'wait-save', 'exit 0']),
    });
    await recording.started;
    await assert.rejects(recording.save(), (e) => e.code === 'NOT_RECORDING');
    const plain = startRecording({ display: 1, out: '/tmp/clip.mp4', ...scratch.run(['exit 0']) });
    await assert.rejects(plain.save(), TypeError);
    await plain.finished;
  });

  it('takes only a length above 0 and up to a day', () => {
    for (const bad of [0, -1, 86401, Infinity, NaN, '30']) {
      assert.throws(() => startRecording({ display: 1, out: '/tmp/x.mp4', replayBuffer: bad, ...scratch.run([]) }), RangeError);
    }
  });
});
