import { TamselCaptureError } from './errors.js';

// `tamsel_capture list` prints tab-separated lines:
//   display <id> <width>x<height>
//   window  <id> <owner> <title> <width>x<height> <x>,<y>
// A title is printed as the window gives it, tabs and line feeds included,
// so a window line is read from both ends (kind, id and owner first, size
// and position last) and may run over several lines. An owner holding a tab
// cannot be told from the start of the title; it is read up to its first
// tab.

const DISPLAY = /^display\t(\d+)\t(\d+)x(\d+)$/;
const WINDOW = /^window\t(\d+)\t([^\t]*)\t([\s\S]*)\t(\d+)x(\d+)\t(-?\d+),(-?\d+)$/;
const WINDOW_TAIL = /\t\d+x\d+\t-?\d+,-?\d+$/;
const RECORD_START = /^(display|window)\t/;
export const LIST_FAILED_PREFIX = 'Failed to get shareable content: ';

/**
 * Groups the lines into records: a line that does not begin a display or
 * window line, or any line while a window line still lacks its size and
 * position, continues the record before it.
 * @param {string[]} lines
 * @returns {string[]}
 */
function groupRecords(lines) {
  const records = [];
  for (const line of lines) {
    const last = records.length > 0 ? records[records.length - 1] : undefined;
    const lastIsOpenWindow = last !== undefined && last.startsWith('window\t') && !WINDOW_TAIL.test(last);
    const startsRecord = RECORD_START.test(line) || line.startsWith(LIST_FAILED_PREFIX);
    if (last !== undefined && (lastIsOpenWindow || !startsRecord)) {
      records[records.length - 1] = `${last}\n${line}`;
    } else {
      records.push(line);
    }
  }
  return records;
}

/**
 * @param {string[]} lines the lines of standard output, without their line feeds
 * @returns {{ displays: Array<{id: number, width: number, height: number}>,
 *             windows: Array<{id: number, owner: string, title: string, width: number, height: number, x: number, y: number}> }}
 */
export function parseTargetList(lines) {
  const displays = [];
  const windows = [];
  for (const record of groupRecords(lines)) {
    if (record.startsWith(LIST_FAILED_PREFIX)) {
      throw new TamselCaptureError('LIST_FAILED', record, { line: record });
    }
    let m = DISPLAY.exec(record);
    if (m) {
      displays.push({ id: Number(m[1]), width: Number(m[2]), height: Number(m[3]) });
      continue;
    }
    m = WINDOW.exec(record);
    if (m) {
      windows.push({
        id: Number(m[1]),
        owner: m[2],
        title: m[3],
        width: Number(m[4]),
        height: Number(m[5]),
        x: Number(m[6]),
        y: Number(m[7]),
      });
      continue;
    }
    throw new TamselCaptureError('UNEXPECTED_OUTPUT', `tamsel_capture list printed a line this client cannot read: ${JSON.stringify(record)}`, { line: record });
  }
  return { displays, windows };
}

// `tamsel_capture list --audio` prints one tab-separated line per device:
//   audio <name> monitor|input <description>
// or one ERROR line when no sound server answers.
const AUDIO = /^audio\t([^\t]*)\t(monitor|input)\t(.*)$/;

/**
 * @param {string[]} lines the lines of standard output, without their line feeds
 * @returns {Array<{name: string, kind: 'monitor'|'input', description: string}>}
 */
export function parseAudioDevices(lines) {
  const devices = [];
  for (const line of lines) {
    if (line.startsWith('ERROR')) throw new TamselCaptureError('ERROR_LINE', line, { line });
    const m = AUDIO.exec(line);
    if (!m) throw new TamselCaptureError('UNEXPECTED_OUTPUT', `tamsel_capture list --audio printed an unexpected line: ${line}`, { line });
    devices.push({ name: m[1], kind: m[2], description: m[3] });
  }
  return devices;
}
