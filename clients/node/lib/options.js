// Checks startRecording's options before any process starts and turns them
// into the recorder's arguments. The recorder itself forgives a lot (an
// unreadable value leaves its option unset, an unknown one is skipped); a
// caller's mistake should fail here, loudly, instead of recording something
// else.

// windowOwner is no target of its own: the recorder uses it only to narrow
// a windowTitle match to one application.
// pickWindow is a target too: the window the user picks in the desktop's
// chooser (Wayland).
const TARGET_KEYS = ['window', 'display', 'windowTitle', 'displayBounds', 'pickWindow'];
const UINT32_MAX = 0xffffffff;
const INT32_MAX = 0x7fffffff;

function text(name, value) {
  if (typeof value !== 'string') throw new TypeError(`${name} must be a string`);
  // An argument cannot carry a NUL byte; the recorder would see a shorter text.
  if (value.includes('\0')) throw new TypeError(`${name} must not contain a NUL character`);
  return value;
}

// Window and display ids are unsigned 32-bit numbers on every backend.
function targetId(name, value) {
  let id;
  if (typeof value === 'number') {
    id = Number.isInteger(value) ? value : NaN;
  } else if (typeof value === 'bigint') {
    id = value >= 0n && value <= BigInt(UINT32_MAX) ? Number(value) : NaN;
  } else if (typeof value === 'string' && /^\d+$/.test(value)) {
    id = Number(value);
  } else {
    throw new TypeError(`${name} must be an id as listTargets gives it (a number)`);
  }
  if (!(id >= 0 && id <= UINT32_MAX)) throw new RangeError(`${name} must be an id from 0 to ${UINT32_MAX}, not ${String(value)}`);
  return String(id);
}

// A rectangle as [x, y, width, height] or { x, y, width, height }: four
// finite numbers in screen coordinates.
function rectangle(name, value) {
  let numbers;
  if (Array.isArray(value)) {
    numbers = value;
  } else if (value !== null && typeof value === 'object') {
    numbers = [value.x, value.y, value.width, value.height];
  } else {
    throw new TypeError(`${name} must be [x, y, width, height] or { x, y, width, height }`);
  }
  if (numbers.length !== 4 || !numbers.every((n) => typeof n === 'number' && Number.isFinite(n))) {
    throw new TypeError(`${name} must be four finite numbers: x, y, width, height`);
  }
  // JavaScript writes numbers with a decimal point and at most an exponent,
  // which the recorder reads back exactly.
  return numbers.map((n) => String(n)).join(',');
}

/**
 * @param {Record<string, unknown>} options
 * @returns {{ args: string[], out: string }}
 */
export function recordArguments(options) {
  if (options === null || typeof options !== 'object') throw new TypeError('startRecording needs an options object');
  if (options.pickWindow !== undefined && options.pickWindow !== true) {
    throw new TypeError('pickWindow must be true when given');
  }
  const given = TARGET_KEYS.filter((key) => options[key] !== undefined);
  const [target] = given;
  if (given.length !== 1) {
    throw new TypeError(`startRecording needs exactly one target of ${TARGET_KEYS.join(', ')}; ${given.length === 0 ? 'none was' : `${given.join(' and ')} were`} given`);
  }
  if (options.windowOwner !== undefined && target !== 'windowTitle') {
    throw new TypeError('windowOwner only narrows a windowTitle match; give windowTitle with it');
  }
  const args = ['record'];
  if (target === 'window') args.push('--window', targetId('window', options.window));
  if (target === 'display') args.push('--display', targetId('display', options.display));
  if (target === 'windowTitle') {
    args.push('--window-title', text('windowTitle', options.windowTitle));
    if (options.windowOwner !== undefined) args.push('--window-owner', text('windowOwner', options.windowOwner));
  }
  if (target === 'displayBounds') args.push('--display-bounds', rectangle('displayBounds', options.displayBounds));
  if (target === 'pickWindow') args.push('--pick-window');

  const out = text('out', options.out);
  if (out === '') throw new TypeError('out must name the movie file');
  args.push('--out', out);

  if (options.crop !== undefined) args.push('--crop', rectangle('crop', options.crop));
  if (options.fps !== undefined) {
    const fps = options.fps;
    if (typeof fps !== 'number' || !Number.isInteger(fps) || fps < 1 || fps > INT32_MAX) {
      throw new RangeError(`fps must be a positive whole number of frames per second, not ${String(fps)}`);
    }
    args.push('--fps', String(fps));
  }
  if (options.duration !== undefined) {
    const duration = options.duration;
    if (typeof duration !== 'number' || !Number.isFinite(duration) || duration < 0) {
      throw new RangeError(`duration must be a finite number of seconds, 0 or more, not ${String(duration)}`);
    }
    args.push('--duration', String(duration));
  }
  if (options.showCursor !== undefined) {
    if (typeof options.showCursor !== 'boolean') throw new TypeError('showCursor must be true or false');
    if (options.showCursor) args.push('--show-cursor');
  }
  if (options.audio !== undefined) args.push('--audio', audioList(options.audio));
  for (const [key, flag] of [['replayBuffer', '--replay-buffer'], ['segment', '--segment']]) {
    if (options[key] === undefined) continue;
    const seconds = options[key];
    if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds <= 0 || seconds > 86400) {
      throw new RangeError(`${key} must be a number of seconds above 0, at most 86400, not ${String(seconds)}`);
    }
    args.push(flag, String(seconds));
  }
  // The recorder refuses the two together; said here before it is started.
  if (options.replayBuffer !== undefined && options.segment !== undefined) {
    throw new TypeError('replayBuffer and segment cannot be combined');
  }
  movieArguments(options, args);
  for (const [key, flag] of [['progress', '--progress'], ['stopWithParent', '--stop-with-parent']]) {
    if (options[key] === undefined) continue;
    if (typeof options[key] !== 'boolean') throw new TypeError(`${key} must be true or false`);
    if (options[key]) args.push(flag);
  }
  return { args, out };
}

// 'system', 'mic', or device names as listAudioDevices gives them; one or an
// array, mixed into one track. The recorder reads them comma-separated, so a
// name cannot hold a comma.
function audioList(value) {
  const items = Array.isArray(value) ? value : [value];
  if (items.length === 0) throw new TypeError('audio must name at least one source: system, mic or a device');
  return items
    .map((item, i) => {
      const name = text(`audio[${i}]`, item);
      if (name === '' || name.includes(',')) {
        throw new TypeError(`audio must be system, mic or a device name without commas, not ${JSON.stringify(name)}`);
      }
      return name;
    })
    .join(',');
}

const CHOICES = {
  quality: ['--quality', ['low', 'medium', 'high', 'lossless']],
  codec: ['--codec', ['h264', 'av1', 'hevc']],
  audioTracks: ['--audio-tracks', ['mixed', 'separate']],
};

// What the movie is: its encoder, level, rate, size and timing.
function movieArguments(options, args) {
  for (const [key, [flag, values]] of Object.entries(CHOICES)) {
    if (options[key] === undefined) continue;
    if (!values.includes(options[key])) {
      throw new RangeError(`${key} must be one of ${values.join(', ')}, not ${String(options[key])}`);
    }
    args.push(flag, options[key]);
  }
  if (options.bitrate !== undefined) {
    const kbps = options.bitrate;
    if (typeof kbps !== 'number' || !Number.isSafeInteger(kbps) || kbps < 1) {
      throw new RangeError(`bitrate must be a positive whole number of kbit/s, not ${String(kbps)}`);
    }
    // The recorder refuses the two together; said here before it is started.
    if (options.quality === 'lossless') throw new TypeError('bitrate cannot cap a lossless movie (quality lossless)');
    args.push('--bitrate', String(kbps));
  }
  if (options.size !== undefined) args.push('--size', movieSize(options.size));
  if (options.constantFrameRate !== undefined) {
    if (typeof options.constantFrameRate !== 'boolean') throw new TypeError('constantFrameRate must be true or false');
    if (options.constantFrameRate) args.push('--constant-frame-rate');
  }
}

// 'WxH' or { width, height }: two positive whole numbers of pixels.
function movieSize(value) {
  let width;
  let height;
  if (typeof value === 'string') {
    const match = /^(\d+)x(\d+)$/.exec(value);
    if (match === null) throw new TypeError(`size must be 'WxH' or { width, height }, not ${JSON.stringify(value)}`);
    [width, height] = [Number(match[1]), Number(match[2])];
  } else if (value !== null && typeof value === 'object') {
    ({ width, height } = value);
  } else {
    throw new TypeError(`size must be 'WxH' or { width, height }, not ${String(value)}`);
  }
  const pixels = (n) => typeof n === 'number' && Number.isInteger(n) && n >= 1 && n <= INT32_MAX;
  if (!pixels(width) || !pixels(height)) {
    throw new RangeError(`size must be a positive whole number of pixels wide and high, not ${String(width)}x${String(height)}`);
  }
  return `${width}x${height}`;
}
