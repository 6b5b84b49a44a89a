// What startRecording hands the recorder, what it refuses before any process
// starts, and which program it runs.
import assert from 'node:assert/strict';
import { mkdirSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import { listTargets, startRecording } from '../index.js';
import { scratchPerTest, STAND_IN } from './support/stand_in.js';

describe('startRecording options', () => {
  const scratch = scratchPerTest();

  const accepted = [
    { options: { window: 4194305, out: 'w.mp4' }, args: ['--window', '4194305', '--out', 'w.mp4'] },
    { options: { window: '12', out: 'w.mp4' }, args: ['--window', '12', '--out', 'w.mp4'] },
    { options: { display: 4294967295n, out: 'd.mp4' }, args: ['--display', '4294967295', '--out', 'd.mp4'] },
    { options: { windowTitle: 'a\ttitle -- "quoted"', out: 't.mp4' }, args: ['--window-title', 'a\ttitle -- "quoted"', '--out', 't.mp4'] },
    { options: { windowTitle: '', windowOwner: 'Gimp', out: '--fps' }, args: ['--window-title', '', '--window-owner', 'Gimp', '--out', '--fps'] },
    {
      options: { displayBounds: { x: -1920, y: 0, width: 1920, height: 1080 }, out: '/tmp/with space.mp4', crop: [0.5, -2, 1e-7, 640], fps: 60, duration: 2.5 },
      args: ['--display-bounds', '-1920,0,1920,1080', '--out', '/tmp/with space.mp4', '--crop', '0.5,-2,1e-7,640', '--fps', '60', '--duration', '2.5'],
    },
    { options: { display: 0, out: 'z.mp4', crop: { x: 400, y: 300, width: 400, height: 300 }, duration: 0 }, args: ['--display', '0', '--out', 'z.mp4', '--crop', '400,300,400,300', '--duration', '0'] },
    { options: { window: 3, out: 'p.mp4', showCursor: true, fps: 10 }, args: ['--window', '3', '--out', 'p.mp4', '--fps', '10', '--show-cursor'] },
    { options: { window: 3, out: 'p.mp4', showCursor: false }, args: ['--window', '3', '--out', 'p.mp4'] },
    { options: { pickWindow: true, out: 'k.mp4', showCursor: true }, args: ['--pick-window', '--out', 'k.mp4', '--show-cursor'] },
    { options: { display: 1, out: 's.mp4', audio: 'system' }, args: ['--display', '1', '--out', 's.mp4', '--audio', 'system'] },
    { options: { display: 1, out: 's.mp4', audio: ['system', 'mic', 'alsa_input.usb-mic'] }, args: ['--display', '1', '--out', 's.mp4', '--audio', 'system,mic,alsa_input.usb-mic'] },
    {
      options: { display: 1, out: 'm.mkv', audio: ['system', 'mic'], quality: 'high', codec: 'av1', audioTracks: 'separate', bitrate: 2500, size: '1280x720', constantFrameRate: true, progress: true },
      args: ['--display', '1', '--out', 'm.mkv', '--audio', 'system,mic', '--quality', 'high', '--codec', 'av1', '--audio-tracks', 'separate', '--bitrate', '2500', '--size', '1280x720', '--constant-frame-rate', '--progress'],
    },
    { options: { window: 2, out: 'l.mp4', quality: 'lossless', codec: 'hevc', size: { width: 641, height: 480 }, constantFrameRate: false, audioTracks: 'mixed' }, args: ['--window', '2', '--out', 'l.mp4', '--quality', 'lossless', '--codec', 'hevc', '--audio-tracks', 'mixed', '--size', '641x480'] },
    { options: { window: 2, out: 'b.mp4', quality: 'low', codec: 'h264', bitrate: 1 }, args: ['--window', '2', '--out', 'b.mp4', '--quality', 'low', '--codec', 'h264', '--bitrate', '1'] },
  ];
  const show = (options) => JSON.stringify(options, (k, v) => (typeof v === 'bigint' ? `${v}n` : v));
  for (const a of accepted) {
    it(`passes ${show(a.options)}`, async () => {
      const recording = startRecording({ ...a.options, ...scratch.run([]) });
      await recording.finished;
      assert.deepEqual(scratch.args(), ['record', ...a.args]);
    });
  }

  const refused = [
    [{ out: 'x.mp4' }, TypeError, /exactly one target.*none was given/],
    [{ window: 1, display: 2, out: 'x.mp4' }, TypeError, /window and display were given/],
    [{ windowTitle: 'a', displayBounds: [0, 0, 1, 1], out: 'x.mp4' }, TypeError, /windowTitle and displayBounds were given/],
    [{ windowOwner: 'b', out: 'x.mp4' }, TypeError, /exactly one target.*none was given/],
    [{ window: 1, windowOwner: 'b', out: 'x.mp4' }, TypeError, /windowOwner only narrows a windowTitle match/],
    [{ windowTitle: 'a', windowOwner: 3, out: 'x.mp4' }, TypeError, /windowOwner must be a string/],
    [{ window: -1, out: 'x.mp4' }, RangeError, /window must be an id from 0 to 4294967295/],
    [{ window: 2 ** 32, out: 'x.mp4' }, RangeError, /window must be an id/],
    [{ window: 1.5, out: 'x.mp4' }, RangeError, /window must be an id/],
    [{ display: '0x10', out: 'x.mp4' }, TypeError, /display must be an id/],
    [{ display: 5n ** 20n, out: 'x.mp4' }, RangeError, /display must be an id/],
    [{ window: 1 }, TypeError, /out must be a string/],
    [{ window: 1, out: '' }, TypeError, /out must name the movie file/],
    [{ window: 1, out: 'a\0b' }, TypeError, /out must not contain a NUL/],
    [{ windowTitle: 7, out: 'x.mp4' }, TypeError, /windowTitle must be a string/],
    [{ window: 1, out: 'x.mp4', crop: [1, 2, 3] }, TypeError, /crop must be four finite numbers/],
    [{ window: 1, out: 'x.mp4', crop: [1, 2, 3, NaN] }, TypeError, /crop must be four finite numbers/],
    [{ window: 1, out: 'x.mp4', crop: { x: 1, y: 2, width: Infinity, height: 4 } }, TypeError, /crop must be four finite numbers/],
    [{ window: 1, out: 'x.mp4', crop: '0,0,10,10' }, TypeError, /crop must be \[x, y, width, height\]/],
    [{ displayBounds: [0, 0, '1920', 1080], out: 'x.mp4' }, TypeError, /displayBounds must be four finite numbers/],
    [{ window: 1, out: 'x.mp4', fps: 0 }, RangeError, /fps must be a positive whole number/],
    [{ window: 1, out: 'x.mp4', fps: 29.97 }, RangeError, /fps must be a positive whole number/],
    [{ window: 1, out: 'x.mp4', fps: 2 ** 31 }, RangeError, /fps must be a positive whole number/],
    [{ window: 1, out: 'x.mp4', duration: -1 }, RangeError, /duration must be a finite number/],
    [{ window: 1, out: 'x.mp4', duration: Infinity }, RangeError, /duration must be a finite number/],
    [{ window: 1, out: 'x.mp4', showCursor: 'yes' }, TypeError, /showCursor must be true or false/],
    [{ window: 1, out: 'x.mp4', progress: 1 }, TypeError, /progress must be true or false/],
    [{ window: 1, out: 'x.mp4', segment: 0 }, RangeError, /segment must be a number of seconds above 0/],
    [{ window: 1, out: 'x.mp4', segment: '10' }, RangeError, /segment must be a number of seconds above 0/],
    [{ window: 1, out: 'x.mp4', segment: 10, replayBuffer: 5 }, TypeError, /replayBuffer and segment cannot be combined/],
    [{ window: 1, out: 'x.mp4', stopWithParent: 'yes' }, TypeError, /stopWithParent must be true or false/],
    [{ pickWindow: true, window: 1, out: 'x.mp4' }, TypeError, /window and pickWindow were given/],
    [{ pickWindow: false, out: 'x.mp4' }, TypeError, /pickWindow must be true when given/],
    [{ window: 1, out: 'x.mp4', audio: [] }, TypeError, /audio must name at least one source/],
    [{ window: 1, out: 'x.mp4', audio: 'system,mic' }, TypeError, /audio must be system, mic or a device name without commas/],
    [{ window: 1, out: 'x.mp4', audio: ['system', ''] }, TypeError, /audio must be system, mic or a device name without commas/],
    [{ window: 1, out: 'x.mp4', audio: [1] }, TypeError, /audio\[0\] must be a string/],
    [{ window: 1, out: 'x.mp4', quality: 'best' }, RangeError, /quality must be one of low, medium, high, lossless, not best/],
    [{ window: 1, out: 'x.mp4', quality: 'High' }, RangeError, /quality must be one of/],
    [{ window: 1, out: 'x.mp4', codec: 'x264' }, RangeError, /codec must be one of h264, av1, hevc, not x264/],
    [{ window: 1, out: 'x.mp4', audioTracks: true }, RangeError, /audioTracks must be one of mixed, separate, not true/],
    [{ window: 1, out: 'x.mp4', bitrate: 0 }, RangeError, /bitrate must be a positive whole number of kbit\/s/],
    [{ window: 1, out: 'x.mp4', bitrate: 2500.5 }, RangeError, /bitrate must be a positive whole number/],
    [{ window: 1, out: 'x.mp4', bitrate: '2500' }, RangeError, /bitrate must be a positive whole number/],
    [{ window: 1, out: 'x.mp4', bitrate: 2 ** 53 }, RangeError, /bitrate must be a positive whole number/],
    [{ window: 1, out: 'x.mp4', bitrate: 1000, quality: 'lossless' }, TypeError, /bitrate cannot cap a lossless movie/],
    [{ window: 1, out: 'x.mp4', size: '1280*720' }, TypeError, /size must be 'WxH' or \{ width, height \}/],
    [{ window: 1, out: 'x.mp4', size: ' 1280x720' }, TypeError, /size must be 'WxH'/],
    [{ window: 1, out: 'x.mp4', size: [1280, 720] }, RangeError, /size must be a positive whole number of pixels/],
    [{ window: 1, out: 'x.mp4', size: '0x720' }, RangeError, /size must be a positive whole number of pixels wide and high, not 0x720/],
    [{ window: 1, out: 'x.mp4', size: { width: 1280.5, height: 720 } }, RangeError, /size must be a positive whole number of pixels/],
    [{ window: 1, out: 'x.mp4', size: '99999999999x720' }, RangeError, /size must be a positive whole number of pixels/],
    [{ window: 1, out: 'x.mp4', size: 720 }, TypeError, /size must be 'WxH'/],
    [{ window: 1, out: 'x.mp4', constantFrameRate: 'yes' }, TypeError, /constantFrameRate must be true or false/],
    [{ window: 1, out: 'x.mp4', signal: {} }, TypeError, /signal must be an AbortSignal/],
    [{ window: 1, out: 'x.mp4', binary: '' }, TypeError, /binary must be a non-empty path/],
  ];
  it('refuses bad options before any process starts', () => {
    for (const [options, type, message] of refused) {
      assert.throws(() => startRecording({ ...options, ...scratch.run([]), binary: options.binary ?? STAND_IN }), { constructor: type, message }, show(options));
    }
    assert.throws(() => startRecording({ window: 1, out: 'x.mp4', signal: AbortSignal.abort(), ...scratch.run([]) }), { name: 'AbortError' });
    assert.equal(scratch.args(), null, 'a process was started');
  });

  it('runs the binary option, else TAMSEL_CAPTURE_BIN, else tamsel_capture from PATH', async () => {
    const bin = join(scratch.dir, 'bin');
    mkdirSync(bin);
    symlinkSync(STAND_IN, join(bin, 'tamsel_capture'));
    const env = { ...process.env, ...scratch.env([]), PATH: `${bin}:${process.env.PATH}` };
    delete env.TAMSEL_CAPTURE_BIN;
    // The stand-in still needs bash from the PATH.
    const plainPath = '/usr/bin:/bin';
    const runs = [
      [{ env }, 'PATH'],
      [{ env: { ...env, PATH: plainPath, TAMSEL_CAPTURE_BIN: STAND_IN } }, 'TAMSEL_CAPTURE_BIN'],
      [{ env: { ...env, PATH: plainPath, TAMSEL_CAPTURE_BIN: '/nonexistent/x' }, binary: STAND_IN }, 'binary'],
    ];
    for (const [options, how] of runs) {
      const finished = await startRecording({ window: 1, out: `${how}.mp4`, ...options }).finished;
      assert.equal(finished.reason, 'the recording ended before its first frame: no movie was written', how);
      assert.deepEqual(scratch.args(), ['record', '--window', '1', '--out', `${how}.mp4`], how);
      assert.deepEqual(await listTargets(options), { displays: [], windows: [] }, how);
    }
    await assert.rejects(startRecording({ window: 1, out: 'x.mp4', env: { ...env, PATH: '/nonexistent' } }).started,
      { code: 'SPAWN_FAILED', message: /could not run tamsel_capture/ });
  });
});
