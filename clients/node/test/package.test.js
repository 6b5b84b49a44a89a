// The package as a project gets it: `npm pack`, installed from its tarball
// into a new project (offline: it has no dependencies), imported by name and
// used once with the real recorder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { probe, RECORDER, RECORDER_ENV, recorderSetupProblem } from './support/recorder.js';
import { PACKAGE_DIR } from './support/stand_in.js';

const CONSUMER = `
import { listTargets, startRecording } from 'tamsel-capture';
const { displays } = await listTargets();
const recording = startRecording({ display: displays[0].id, out: process.argv[2], duration: 0.5 });
const started = await recording.started;
const finished = await recording.finished;
console.log(JSON.stringify({ display: displays[0], started, finished }));
`;

function npm(args, cwd) {
  return execFileSync('npm', args, { cwd, encoding: 'utf8', env: { ...process.env, npm_config_update_notifier: 'false' } });
}

describe('the npm package', () => {
  let dir;
  before(() => {
    const problem = recorderSetupProblem();
    if (problem) throw new Error(problem);
    dir = mkdtempSync(join(tmpdir(), 'tamsel-node-pack-'));
  });
  after(() => {
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it('packs, installs into a new project and records there', () => {
    const [packed] = JSON.parse(npm(['pack', '--json', '--pack-destination', dir], PACKAGE_DIR));
    const files = packed.files.map((f) => f.path).sort();
    assert.ok(files.includes('index.d.ts') && files.includes('README.md') && files.includes('lib/recording.js'), files.join(' '));
    assert.deepEqual(files.filter((f) => f.startsWith('test/')), [], 'tests are not shipped');

    const app = join(dir, 'app');
    mkdirSync(app);
    writeFileSync(join(app, 'package.json'), JSON.stringify({ name: 'app', private: true, type: 'module' }));
    writeFileSync(join(app, 'main.js'), CONSUMER);
    npm(['install', '--offline', '--no-audit', '--no-fund', '--ignore-scripts', join(dir, packed.filename)], app);

    const out = join(dir, 'display.mp4');
    const result = JSON.parse(execFileSync(process.execPath, ['main.js', out], {
      cwd: app, encoding: 'utf8', env: { ...RECORDER_ENV, TAMSEL_CAPTURE_BIN: RECORDER },
    }));
    assert.deepEqual(result.started, {
      width: result.display.width, height: result.display.height,
      windowFrame: { x: 0, y: 0, width: result.display.width, height: result.display.height }, path: out,
    });
    assert.equal(result.finished.path, out);
    assert.deepEqual(result.finished.errors, []);
    assert.equal(probe(out).nb_read_frames, String(result.finished.frames));
  });
});
