// listTargets against the stand-in: the list lines as the recorder can
// print them, including what its real targets rarely show.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { listAudioDevices, listTargets, TamselCaptureError } from '../index.js';
import { raw, scratchPerTest } from './support/stand_in.js';

describe('listTargets reading the list lines', () => {
  const scratch = scratchPerTest();

  const win = (id, owner, title, width, height, x, y) => ({ id, owner, title, width, height, x, y });
  const cases = [
    {
      name: 'no targets at all',
      steps: [],
      expected: { displays: [], windows: [] },
    },
    {
      name: 'displays first, then windows; no owner, no title, negative origin',
      steps: [`out ${raw('display\t69\t1280x720\ndisplay\t4294967295\t1920x1080\n')}`,
        `out ${raw('window\t4194305\tFirefox\tNews - Firefox\t800x600\t0,0\n')}`,
        `out ${raw('window\t12\t?\t\t80x60\t-1,-12\n')}`],
      expected: {
        displays: [{ id: 69, width: 1280, height: 720 }, { id: 4294967295, width: 1920, height: 1080 }],
        windows: [win(4194305, 'Firefox', 'News - Firefox', 800, 600, 0, 0), win(12, '?', '', 80, 60, -1, -12)],
      },
    },
    {
      name: 'escaped owners and titles read back: tabs, line feeds, controls, backslashes',
      steps: [`out ${raw([
        'window\t1\tTerm\ta\\tb\\t\\tc\t100x50\t1,2',
        'window\t2\tEdit\tfirst\\nsecond\\n\\nfourth\\r\t10x10\t0,0',
        'window\t3\tC:\\\\tmp\t\\\\n is no line feed \\x1b[0m\\xc2\\x85 C:\\Users\\\t30x40\t7,8',
        'display\t5\t640x480',
        '',
      ].join('\n'))}`],
      expected: {
        displays: [{ id: 5, width: 640, height: 480 }],
        windows: [
          win(1, 'Term', 'a\tb\t\tc', 100, 50, 1, 2),
          win(2, 'Edit', 'first\nsecond\n\nfourth\r', 10, 10, 0, 0),
          win(3, 'C:\\tmp', '\\n is no line feed \x1b[0m\u0085 C:\\Users\\', 30, 40, 7, 8),
        ],
      },
    },
    {
      // The title a window chose to pass for another, real window: the
      // recorder prints it escaped, and it is read as the one window it is.
      name: 'a title that forges a window line for another id stays the title of its own window',
      steps: [`out ${raw([
        'window\t4194305\tCls\\tEvil\\nwindow\\t1\\tfake\tT\\t1x1\\t0,0\\nwindow\\t18874368\\tKeePass\\tBank login\t800x600\t0,0',
        'window\t18874368\tKeePassXC\tPasswords\t640x480\t10,10',
        '',
      ].join('\n'))}`],
      expected: {
        displays: [],
        windows: [
          win(4194305, 'Cls\tEvil\nwindow\t1\tfake', 'T\t1x1\t0,0\nwindow\t18874368\tKeePass\tBank login', 800, 600, 0, 0),
          win(18874368, 'KeePassXC', 'Passwords', 640, 480, 10, 10),
        ],
      },
    },
    {
      name: 'lines split across reads, a character split between its bytes',
      // Written as printf escapes: é is c3 a9, — is e2 80 94.
      steps: ['out disp', 'sleep 0.05', 'out lay\\t1\\t64', 'sleep 0.05', 'out 0x480\\nwindow\\t2\\tA\\tcaf\\xc3',
        'sleep 0.05', 'out \\xa9 \\xe2\\x80', 'sleep 0.05', 'out \\x94 menu\\t3x4\\t5,6\\n'],
      expected: { displays: [{ id: 1, width: 640, height: 480 }], windows: [win(2, 'A', 'café — menu', 3, 4, 5, 6)] },
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      assert.deepEqual(await listTargets(scratch.run(c.steps)), c.expected);
      assert.deepEqual(scratch.args(), ['list']);
    });
  }

  const failures = [
    {
      name: 'the capture service refused',
      steps: [`out ${raw('Failed to get shareable content: cannot open display :7\n')}`],
      code: 'LIST_FAILED',
      message: 'Failed to get shareable content: cannot open display :7',
    },
    {
      name: 'a process that dies without a line',
      steps: ['err partial trace\\n', 'kill KILL'],
      code: 'NO_LINE',
      message: 'tamsel_capture list was killed by SIGKILL',
    },
    {
      name: 'a process that exits with a status the recorder never uses',
      steps: [`out ${raw('display\t1\t10x10\n')}`, 'exit 3'],
      code: 'NO_LINE',
      message: 'tamsel_capture list exited with status 3',
    },
    {
      name: 'a line that is no target',
      steps: [`out ${raw('display\t1\t10x10\nusage:\n')}`],
      code: 'UNEXPECTED_OUTPUT',
      message: /cannot read: "usage:"/,
    },
    {
      // A recorder that printed titles raw: the client refuses the pieces
      // instead of reading a window into them.
      name: 'a title split over two lines',
      steps: [`out ${raw('window\t3\tMail\tRe: list\nwindow\t9\tX\tY\t1x1\t5,5\n')}`],
      code: 'UNEXPECTED_OUTPUT',
      message: /cannot read: "window\\t3\\tMail\\tRe: list"/,
    },
  ];
  for (const f of failures) {
    it(`rejects: ${f.name}`, async () => {
      const error = await listTargets(scratch.run(f.steps)).then(() => null, (e) => e);
      assert.ok(error instanceof TamselCaptureError, String(error));
      assert.equal(error.code, f.code);
      if (f.message instanceof RegExp) assert.match(error.message, f.message);
      else assert.equal(error.message, f.message);
    });
  }

  it('rejects when the program cannot be run, and when aborted', async () => {
    await assert.rejects(listTargets({ binary: '/nonexistent/tamsel_capture' }), { code: 'SPAWN_FAILED' });
    const controller = new AbortController();
    const listing = listTargets({ ...scratch.run(['sleep 5']), signal: controller.signal });
    setTimeout(() => controller.abort(), 50);
    await assert.rejects(listing, { name: 'AbortError' });
    await assert.rejects(listTargets({ ...scratch.run([]), signal: AbortSignal.abort() }), { name: 'AbortError' });
  });
});

describe('listAudioDevices reading the list --audio lines', () => {
  const scratch = scratchPerTest();

  it('reads one device a line, names and descriptions unescaped, after asking list --audio', async () => {
    const lines = 'audio\tnull.monitor\tmonitor\tMonitor of Null Output\naudio\talsa_input.usb\tinput\tUSB Mic (front)\n' +
      'audio\tbad\\tname\tinput\tMic\\naudio\\tfake\\tmonitor\\tFake\n';
    assert.deepEqual(await listAudioDevices(scratch.run([`out ${raw(lines)}`])), [
      { name: 'null.monitor', kind: 'monitor', description: 'Monitor of Null Output' },
      { name: 'alsa_input.usb', kind: 'input', description: 'USB Mic (front)' },
      { name: 'bad\tname', kind: 'input', description: 'Mic\naudio\tfake\tmonitor\tFake' },
    ]);
    assert.deepEqual(scratch.args(), ['list', '--audio']);
  });

  it('rejects with the ERROR line when no sound server answers', async () => {
    const line = 'ERROR: no sound server: Connection refused';
    const error = await listAudioDevices(scratch.run([`out ${raw(`${line}\n`)}`])).then(() => null, (e) => e);
    assert.ok(error instanceof TamselCaptureError);
    assert.equal(error.code, 'ERROR_LINE');
    assert.equal(error.line, line);
  });
});
