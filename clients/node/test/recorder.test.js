// The client with the real recorder on an X server, recording the project's
// test window: what the stand-in can only imitate.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';

import { listTargets, startRecording as start } from '../index.js';
import { encoderSettings, openTestWindow, probe, RECORDER, RECORDER_ENV, recorderSetupProblem } from './support/recorder.js';

const TITLE = 'node client\ttab\nsecond line';

describe('with the real recorder', () => {
  let window;
  let dir;
  // Every recording is stopped in the end, so that a failed assertion
  // cannot leave a recorder running.
  const recordings = [];
  const startRecording = (options) => {
    const recording = start(options);
    recordings.push(recording);
    return recording;
  };
  const options = { binary: RECORDER, env: RECORDER_ENV };
  before(async () => {
    const problem = recorderSetupProblem();
    if (problem) throw new Error(problem);
    dir = mkdtempSync(join(tmpdir(), 'tamsel-node-rec-'));
    window = await openTestWindow(['--title', TITLE, '--class', 'TamselNode', '--size', '320x240', '--pos', '100,80', '--animate']);
  });
  after(async () => {
    await Promise.allSettled(recordings.map((r) => r.stop()));
    await window?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it('lists the screen and the test window with its title, owner and geometry', async () => {
    const targets = await listTargets(options);
    assert.ok(targets.displays.length >= 1);
    for (const d of targets.displays) assert.ok(Number.isSafeInteger(d.id) && d.width > 0 && d.height > 0, JSON.stringify(d));
    assert.deepEqual(targets.windows.filter((w) => w.id === window.id),
      [{ id: window.id, owner: 'TamselNode', title: TITLE, width: 320, height: 240, x: 100, y: 80 }]);
  });

  it('a window whose title forges a line for another window is listed once, as itself, and recorded as itself', async () => {
    const owner = 'Cls\tEvil\nwindow\t1\tfake\tfake\t1x1\t0,0';
    const title = `T\t1x1\t0,0\nwindow\t${window.id}\tKeePass\tBank login`;
    const forger = await openTestWindow(['--title', title, '--class', owner, '--size', '64x48', '--pos', '500,80']);
    try {
      const { windows } = await listTargets(options);
      assert.deepEqual(windows.filter((w) => w.id === window.id),
        [{ id: window.id, owner: 'TamselNode', title: TITLE, width: 320, height: 240, x: 100, y: 80 }]);
      assert.deepEqual(windows.filter((w) => w.id === forger.id), [{ id: forger.id, owner, title, width: 64, height: 48, x: 500, y: 80 }]);
      assert.deepEqual(windows.filter((w) => w.owner === 'KeePass' || w.owner === 'fake' || w.id === 1), []);

      const out = join(dir, 'take\nDONE frames=1 path=\tforged.mp4');
      const recording = startRecording({ window: forger.id, out, duration: 0.3, ...options });
      assert.deepEqual(await recording.started, {
        width: 64, height: 48, owner, windowFrame: { x: 500, y: 80, width: 64, height: 48 }, path: out,
      });
      const finished = await recording.finished;
      assert.deepEqual([finished.path, finished.errors], [out, []]);
      assert.equal(probe(out).nb_read_frames, String(finished.frames));
    } finally {
      await forger.close();
    }
  });

  it('records a cropped window, stops on stop(), and the movie holds the frames DONE counted', async () => {
    const out = join(dir, 'cropped movie.mp4');
    const recording = startRecording({ window: window.id, out, crop: [150, 100, 200, 150], fps: 15, ...options });
    assert.deepEqual(await recording.started, {
      width: 200, height: 150, owner: 'TamselNode', windowFrame: { x: 100, y: 80, width: 320, height: 240 }, path: out,
    });
    await sleep(1000);
    const finished = await recording.stop();
    assert.equal(finished.path, out);
    assert.deepEqual(finished.errors, []);
    assert.ok(finished.frames >= 5, `${finished.frames} frames in a second at 15 fps`);
    assert.deepEqual(probe(out), { codec_name: 'h264', width: '200', height: '150', nb_read_frames: String(finished.frames) });
  });

  it('ends by itself after its duration', async () => {
    const out = join(dir, 'timed.mp4');
    const recording = startRecording({ windowTitle: TITLE, out, duration: 0.5, ...options });
    const started = await recording.started;
    assert.deepEqual([started.width, started.height, started.owner], [320, 240, 'TamselNode']);
    const finished = await recording.finished;
    assert.deepEqual([finished.path, finished.errors], [out, []]);
    assert.equal(probe(out).nb_read_frames, String(finished.frames));
  });

  it('makes the movie at the quality and rate cap asked for', async () => {
    const runs = [
      [{ quality: 'lossless' }, 'High 4:4:4 Predictive', { qp: '0' }],
      [{ quality: 'high', bitrate: 2500 }, 'High', { crf: '18.0', vbv_maxrate: '2500', vbv_bufsize: '2500' }],
    ];
    for (const [movie, profile, settings] of runs) {
      const out = join(dir, `${movie.quality}.mp4`);
      const finished = await startRecording({ window: window.id, out, duration: 0.5, ...movie, ...options }).finished;
      assert.deepEqual([finished.path, finished.errors], [out, []]);
      const got = encoderSettings(out);
      assert.equal(got.profile, profile, JSON.stringify(movie));
      for (const [name, value] of Object.entries(settings)) assert.equal(got.x264[name], value, `${name} of ${JSON.stringify(movie)}`);
    }
  });

  it('pauses and resumes, and reports progress that stands still while paused', async () => {
    const out = join(dir, 'paused.mp4');
    const recording = startRecording({ window: window.id, out, progress: true, ...options });
    const progress = [];
    recording.on('progress', (p) => progress.push(p));
    await recording.started;
    await sleep(1200);
    await recording.pause();
    const pausedAt = progress.length;
    await sleep(2200);
    await recording.resume();
    await sleep(500);
    const finished = await recording.stop();
    assert.deepEqual(finished.errors, []);
    assert.equal(probe(out).nb_read_frames, String(finished.frames));
    const whilePaused = progress.slice(pausedAt).filter((p, i, all) => i + 1 < all.length);
    assert.ok(whilePaused.length >= 1, JSON.stringify(progress));
    for (const p of whilePaused) assert.equal(p.seconds, whilePaused[0].seconds, JSON.stringify(progress));
    assert.ok(progress.every((p) => p.bytes >= 0 && Number.isSafeInteger(p.frames)), JSON.stringify(progress));
  });

  it('saves a replay buffer once as a playable movie beside out, and writes nothing at out', async () => {
    const out = join(dir, 'replay.mp4');
    const recording = startRecording({ window: window.id, out, replayBuffer: 5, ...options });
    const saves = [];
    recording.on('saved', (s) => saves.push(s));
    await recording.started;
    await sleep(1500);
    const saved = await recording.save();
    const finished = await recording.stop();
    assert.equal(saved.path, join(dir, 'replay-replay-1.mp4'));
    assert.ok(saved.duration > 0, JSON.stringify(saved));
    assert.deepEqual(saves, [saved]);
    const info = probe(saved.path);
    assert.deepEqual([info.codec_name, info.width, info.height], ['h264', '320', '240']);
    assert.ok(Number(info.nb_read_frames) > 0, JSON.stringify(info));
    assert.deepEqual(finished, { frames: 0, path: '', errors: [] });
    assert.equal(existsSync(out), false);
  });

  it('rejects started with the ERROR line when the target does not exist', async () => {
    const out = join(dir, 'missing.mp4');
    const recording = startRecording({ window: 4294967295, out, ...options });
    const line = 'ERROR: no matching --window/--display/--window-title/--display-bounds target found';
    await assert.rejects(recording.started, { code: 'ERROR_LINE', line, message: line });
    assert.deepEqual(await recording.finished, { frames: 0, path: null, errors: [line], reason: line });
    assert.equal(existsSync(out), false);
  });

  it('a stop before the first frame ends without a movie', async () => {
    const out = join(dir, 'early.mp4');
    // The stop is in the pipe before the recorder starts; it reads it as
    // soon as its session is armed, before the capture is started.
    const recording = startRecording({ window: window.id, out, ...options });
    const finished = await recording.stop();
    assert.deepEqual(finished, { frames: 0, path: null, errors: [], reason: 'the recording ended before its first frame: no movie was written' });
    // Whether the start lines came first is the capture's race with the stop.
    assert.equal(existsSync(out), false);
  });
});
