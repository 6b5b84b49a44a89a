import { TamselCaptureError } from './errors.js';
import { unescapeText } from './escaped_text.js';

// `tamsel_capture list` prints tab-separated lines:
//   display <id> <width>x<height>
//   window  <id> <owner> <title> <width>x<height> <x>,<y>
// Owners and titles come escaped (see escaped_text.js): a tab or line feed in
// a name is printed as \t or \n, so each line is one target and its tabs
// are the separators.

const DISPLAY = /^display\t(\d+)\t(\d+)x(\d+)$/;
const WINDOW = /^window\t(\d+)\t([^\t]*)\t([^\t]*)\t(\d+)x(\d+)\t(-?\d+),(-?\d+)$/;
export const LIST_FAILED_PREFIX = 'Failed to get shareable content: ';

/**
 * @param {string[]} lines the lines of standard output, without their line feeds
 * @returns {{ displays: Array<{id: number, width: number, height: number}>,
 *             windows: Array<{id: number, owner: string, title: string, width: number, height: number, x: number, y: number}> }}
 */
export function parseTargetList(lines) {
  const displays = [];
  const windows = [];
  for (const line of lines) {
    if (line.startsWith(LIST_FAILED_PREFIX)) {
      throw new TamselCaptureError('LIST_FAILED', line, { line });
    }
    let m = DISPLAY.exec(line);
    if (m) {
      displays.push({ id: Number(m[1]), width: Number(m[2]), height: Number(m[3]) });
      continue;
    }
    m = WINDOW.exec(line);
    if (m) {
      windows.push({
        id: Number(m[1]),
        owner: unescapeText(m[2]),
        title: unescapeText(m[3]),
        width: Number(m[4]),
        height: Number(m[5]),
        x: Number(m[6]),
        y: Number(m[7]),
      });
      continue;
    }
    throw new TamselCaptureError('UNEXPECTED_OUTPUT', `tamsel_capture list printed a line this client cannot read: ${JSON.stringify(line)}`, { line });
  }
  return { displays, windows };
}

// `tamsel_capture list --audio` prints one tab-separated line per device:
//   audio <name> monitor|input <description>
// or one ERROR line when no sound server answers. Names and descriptions come
// escaped, as owners and titles do.
const AUDIO = /^audio\t([^\t]*)\t(monitor|input)\t([^\t]*)$/;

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
    devices.push({ name: unescapeText(m[1]), kind: m[2], description: unescapeText(m[3]) });
  }
  return devices;
}
