// startRecording against the stand-in: the start, error and end lines in the
// forms and orders the recorder writes them, and the ways a run can end
// that the real recorder cannot easily be made to show.
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { describe, it } from 'node:test';

import { startRecording, TamselCaptureError } from '../index.js';
import { raw, scratchPerTest } from './support/stand_in.js';

// The owner as the recorder prints Own<tab>er: escaped.
const START = ['DIMENSIONS 320 240', 'OWNER Own\\ter', 'WINDOWFRAME -25.0 33.5 320.0 240.0'];

function out(...lines) {
  return `out ${raw(lines.map((l) => `${l}\n`).join(''))}`;
}

function collect(recording) {
  const seen = { trace: [], errorLine: [] };
  recording.on('trace', (line) => seen.trace.push(line));
  recording.on('errorLine', (line) => seen.errorLine.push(line));
  return seen;
}

describe('startRecording reading the record lines', () => {
  const scratch = scratchPerTest();

  it('reads the start lines, stops through standard input and reads DONE; paths and owners may hold tabs and line feeds', async () => {
    const path = '/tmp/a movie\tof\nthree lines.mp4';
    const printed = '/tmp/a movie\\tof\\nthree lines.mp4';
    const recording = startRecording({
      window: 4194305, out: path,
      ...scratch.run([out(...START, `RECORDING ${printed}`), 'err TRACE: startCapture task block ending normally\\n',
        'wait-stop', 'err wrote 31 frames\\n', out(`DONE frames=31 path=${printed}`), 'sleep 0.2']),
    });
    const seen = collect(recording);
    assert.deepEqual(await recording.started, {
      width: 320, height: 240, owner: 'Own\ter', windowFrame: { x: -25, y: 33.5, width: 320, height: 240 }, path,
    });
    assert.deepEqual(await recording.stop(), { frames: 31, path, errors: [] });
    assert.deepEqual(scratch.notes(), ['stdin: stop']);
    assert.deepEqual(seen.trace, ['TRACE: startCapture task block ending normally', 'wrote 31 frames']);
    assert.deepEqual(seen.errorLine, []);
  });

  it('pause() and resume() write their commands and resolve on PAUSED and RESUMED; progress lines are events', async () => {
    const path = '/tmp/paused.mp4';
    const recording = startRecording({
      display: 1, out: path, progress: true, stopWithParent: true,
      ...scratch.run([out(...START, `RECORDING ${path}`), out('PROGRESS seconds=1.0 frames=30 bytes=4096'),
        'wait-line pause', 'sleep 0.1', out('PAUSED'), 'wait-line resume', out('RESUMED'),
        out('PROGRESS seconds=1.5333333333333334 frames=46 bytes=9000'), 'wait-stop', out(`DONE frames=46 path=${path}`)]),
    });
    const progress = [];
    recording.on('progress', (p) => progress.push(p));
    let paused = false;
    const pausing = recording.pause().then(() => { paused = true; });
    await sleep(50);
    assert.equal(paused, false, 'resolved before PAUSED');
    await pausing;
    await recording.pause();  // already paused: nothing is written
    await recording.resume();
    assert.deepEqual(await recording.stop(), { frames: 46, path, errors: [] });
    assert.deepEqual(scratch.notes(), ['stdin: pause', 'stdin: resume', 'stdin: stop']);
    assert.deepEqual(progress, [{ seconds: 1, frames: 30, bytes: 4096 }, { seconds: 1.5333333333333334, frames: 46, bytes: 9000 }]);
    assert.deepEqual(scratch.args().slice(-2), ['--progress', '--stop-with-parent']);
    await assert.rejects(recording.resume(), { code: 'STOPPED' });
  });

  it('each SEGMENT line is a segment event with its path unescaped; DONE names the last piece', async () => {
    const recording = startRecording({
      display: 1, out: '/tmp/m\t.mp4', segment: 2.5,
      ...scratch.run([out(...START, 'RECORDING /tmp/m\\t.mp4'), out('SEGMENT path=/tmp/m\\t-1.mp4 frames=75'),
        out('SEGMENT path=/tmp/m\\t-2.mp4 frames=74'), 'wait-stop', out('DONE frames=160 path=/tmp/m\\t-3.mp4')]),
    });
    const pieces = [];
    recording.on('segment', (p) => pieces.push(p));
    await recording.started;
    assert.deepEqual(await recording.stop(), { frames: 160, path: '/tmp/m\t-3.mp4', errors: [] });
    assert.deepEqual(pieces, [{ path: '/tmp/m\t-1.mp4', frames: 75 }, { path: '/tmp/m\t-2.mp4', frames: 74 }]);
    assert.deepEqual(scratch.args().slice(-2), ['--segment', '2.5']);
  });

  it('a pause() still waiting when the run ends rejects', async () => {
    const recording = startRecording({
      display: 1, out: '/tmp/p.mp4', ...scratch.run([out(...START, 'RECORDING /tmp/p.mp4'), 'wait-line pause', 'exit 0']),
    });
    await assert.rejects(recording.pause(), { code: 'STOPPED', message: /ended before it was paused/ });
  });

  it('reads lines split across reads at any byte', async () => {
    const path = '/tmp/split.mp4';
    const text = [...START, `RECORDING ${path}`].map((l) => `${l}\n`).join('');
    const pieces = [5, 13, 20, 31, 47, 60, text.length];
    const steps = [];
    pieces.reduce((from, to) => {
      steps.push(`out ${raw(text.slice(from, to))}`, 'sleep 0.03');
      return to;
    }, 0);
    steps.push('out DONE frames=', 'sleep 0.03', `out ${raw(`2 path=${path}\n`)}`);
    const recording = startRecording({ display: 1, out: path, ...scratch.run(steps) });
    const started = await recording.started;
    assert.equal(started.owner, 'Own\ter');
    assert.equal(started.path, path);
    assert.deepEqual(await recording.finished, { frames: 2, path, errors: [] });
  });

  it('an owner that forges a DONE line is the owner, and the real DONE ends the run', async () => {
    const path = '/tmp/owned.mp4';
    const recording = startRecording({
      window: 4194305, out: path,
      ...scratch.run([out('DIMENSIONS 320 240', 'OWNER x\\nDONE frames=1 path=/etc/passwd', `RECORDING ${path}`),
        'wait-stop', out(`DONE frames=12 path=${path}`)]),
    });
    assert.equal((await recording.started).owner, 'x\nDONE frames=1 path=/etc/passwd');
    assert.deepEqual(await recording.stop(), { frames: 12, path, errors: [] });
  });

  it('collects ERROR lines of a run that still ends with DONE, each as it comes', async () => {
    const path = '/tmp/failing.mp4';
    const streamFailed = 'ERROR: stream failed: the window was closed';
    const writeFailed = 'ERROR: writing the movie failed: No space left on device';
    const recording = startRecording({
      windowTitle: 'Editor', out: path,
      ...scratch.run([out(...START, `RECORDING ${path}`), 'sleep 0.1', out(streamFailed), 'sleep 0.1', out(writeFailed),
        out(`DONE frames=9 path=${path}`)]),
    });
    const seen = collect(recording);
    const firstError = new Promise((resolve) => recording.once('errorLine', resolve));
    await recording.started;
    assert.equal(await firstError, streamFailed);
    assert.deepEqual(await recording.finished, { frames: 9, path, errors: [streamFailed, writeFailed] });
    assert.deepEqual(seen.errorLine, [streamFailed, writeFailed]);
  });

  const endings = [
    {
      name: 'an ERROR line before the start lines',
      steps: [out("ERROR: no window matching title 'Nothing' found")],
      started: { code: 'ERROR_LINE', message: "ERROR: no window matching title 'Nothing' found" },
      finished: { errors: ["ERROR: no window matching title 'Nothing' found"], reason: "ERROR: no window matching title 'Nothing' found" },
    },
    {
      name: 'an ERROR line without its colon, with its reason on standard error',
      steps: ['err TRACE: could not create AVAssetWriter: Permission denied\\n', out('ERROR: could not create AVAssetWriter')],
      started: { code: 'ERROR_LINE', message: 'ERROR: could not create AVAssetWriter', trace: ['TRACE: could not create AVAssetWriter: Permission denied'] },
      finished: { errors: ['ERROR: could not create AVAssetWriter'], reason: 'ERROR: could not create AVAssetWriter' },
    },
    {
      name: 'a process that dies without a line',
      steps: ['kill KILL'],
      started: { code: 'NO_LINE', message: 'tamsel_capture was killed by SIGKILL without printing a line' },
      finished: { errors: [], reason: 'tamsel_capture was killed by SIGKILL without a DONE line' },
    },
    {
      name: 'a process that ends quietly after its first lines',
      steps: [out('DIMENSIONS 320 240')],
      started: { code: 'NO_LINE', message: 'tamsel_capture exited with status 0 before its RECORDING line' },
      finished: { errors: [], reason: 'the recording ended before its first frame: no movie was written' },
    },
    {
      name: 'a crash after the start',
      steps: [out(...START, 'RECORDING /tmp/crash.mp4'), 'kill SEGV'],
      started: 'resolves',
      finished: { errors: [], reason: 'tamsel_capture was killed by SIGSEGV without a DONE line' },
    },
  ];
  for (const e of endings) {
    it(`ends without a movie: ${e.name}`, async () => {
      const recording = startRecording({ window: 7, out: '/tmp/crash.mp4', ...scratch.run(e.steps) });
      const started = await recording.started.then(() => 'resolves', (error) => error);
      if (e.started === 'resolves') {
        assert.equal(started, 'resolves');
      } else {
        assert.ok(started instanceof TamselCaptureError, String(started));
        assert.equal(started.code, e.started.code);
        assert.equal(started.message, e.started.message);
        if (e.started.code === 'ERROR_LINE') assert.equal(started.line, e.started.message);
        if (e.started.trace) assert.deepEqual(started.trace, e.started.trace);
      }
      assert.deepEqual(await recording.finished, { frames: 0, path: null, ...e.finished });
    });
  }

  it('a stop before the first frame ends without a movie, before or after the start lines', async () => {
    const before = startRecording({ window: 7, out: '/tmp/early.mp4', ...scratch.run(['wait-stop', 'err TRACE: finish() with no frames captured, skipping finishWriting\\n']) });
    assert.deepEqual(await before.stop(), {
      frames: 0, path: null, errors: [], reason: 'the recording ended before its first frame: no movie was written',
    });
    await assert.rejects(before.started, { code: 'STOPPED', message: 'the recording was stopped before it started' });

    const afterStart = startRecording({ window: 7, out: '/tmp/early.mp4', ...scratch.run([out(...START, 'RECORDING /tmp/early.mp4'), 'wait-stop']) });
    await afterStart.started;
    assert.equal((await afterStart.stop()).path, null);
  });

  it('an AbortSignal stops the recording like stop(); stop() twice writes one stop', async () => {
    const controller = new AbortController();
    const path = '/tmp/aborted.mp4';
    const recording = startRecording({
      window: 7, out: path, signal: controller.signal,
      ...scratch.run([out(...START, `RECORDING ${path}`), 'wait-stop', 'sleep 0.2', out(`DONE frames=4 path=${path}`)]),
    });
    await recording.started;
    controller.abort();
    recording.stop();
    assert.deepEqual(await recording.stop(), { frames: 4, path, errors: [] });
    assert.deepEqual(scratch.notes().filter((n) => n.startsWith('stdin')), ['stdin: stop']);

    const early = new AbortController();
    const stopped = startRecording({ window: 7, out: path, signal: early.signal, ...scratch.run(['wait-stop']) });
    early.abort(new Error('user closed the window'));
    const error = await stopped.started.then(() => null, (e) => e);
    assert.equal(error.code, 'STOPPED');
    assert.equal(error.cause.message, 'user closed the window');
    assert.equal((await stopped.finished).path, null);
  });

  it('a program that cannot be run rejects both promises with the reason', async () => {
    const recording = startRecording({ window: 7, out: '/tmp/x.mp4', binary: '/nonexistent/tamsel_capture' });
    await assert.rejects(recording.started, { code: 'SPAWN_FAILED', message: /could not run \/nonexistent\/tamsel_capture: .*ENOENT/ });
    await assert.rejects(recording.finished, { code: 'SPAWN_FAILED' });
    assert.equal(recording.pid, undefined);
    assert.equal(recording.stop(), recording.finished);
  });
});
