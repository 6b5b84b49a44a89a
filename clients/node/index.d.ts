// Type declarations of tamsel-capture, written by hand beside index.js.
//
// Only structural types are used (no @types/node needed): a Node.js
// AbortSignal fits AbortSignalLike, and the environment is a plain record.

/** A display that `listTargets` found. */
export interface DisplayTarget {
  /** The id that `startRecording({ display })` takes: an unsigned 32-bit number. */
  id: number;
  width: number;
  height: number;
}

/** A window that `listTargets` found. On Wayland there are none. */
export interface WindowTarget {
  /** The id that `startRecording({ window })` takes: an unsigned 32-bit number (an X11 window id). */
  id: number;
  /** The owning application's name; "?" when the window has none. */
  owner: string;
  /** The title as the window gives it, tabs and line feeds included (the recorder prints it escaped; this is it read back); "" when it has none. */
  title: string;
  width: number;
  height: number;
  /** The window's origin in screen coordinates; may be negative. */
  x: number;
  y: number;
}

export interface Targets {
  displays: DisplayTarget[];
  windows: WindowTarget[];
}

/** What an AbortSignal offers that this package uses. */
export interface AbortSignalLike {
  readonly aborted: boolean;
  readonly reason?: unknown;
  addEventListener(type: 'abort', listener: () => void, options?: { once?: boolean }): void;
  removeEventListener(type: 'abort', listener: () => void): void;
}

export interface ProcessOptions {
  /** The recorder to run. Default: TAMSEL_CAPTURE_BIN of `env`, then `tamsel_capture` from its PATH. */
  binary?: string;
  /** The recorder's environment. Default: process.env. */
  env?: Record<string, string | undefined>;
  /** Ends the run: listTargets rejects with the signal's reason; a recording is stopped like stop(). */
  signal?: AbortSignalLike;
}

export type ListOptions = ProcessOptions;

/** A rectangle in screen coordinates: [x, y, width, height] or an object. */
export type Rectangle = readonly [number, number, number, number] | { x: number; y: number; width: number; height: number };

/** Window and display ids: as listTargets gives them, or as a decimal string or a BigInt. */
export type TargetId = number | string | bigint;

interface RecordingSettings extends ProcessOptions {
  /** The movie file (MP4). Anything already there is replaced. */
  out: string;
  /** Record only this rectangle of each frame, in screen coordinates (not relative to the target). */
  crop?: Rectangle;
  /** Frames per second at most; a positive whole number. Default 30. */
  fps?: number;
  /** Stop by itself after this many seconds (0 or more). */
  duration?: number;
  /** Draw the pointer into the movie (X11; on Wayland where the desktop offers it). Default false. */
  showCursor?: boolean;
  /**
   * Record sound too, into an AAC track: 'system' (what the default output
   * plays), 'mic' (the default input), or device names as listAudioDevices
   * gives them; several are mixed into one track. Names hold no commas.
   * A missing server or device ends the recording with an ERROR line before
   * anything is touched.
   */
  audio?: AudioSource | readonly AudioSource[];
  /**
   * Keep only the last this many seconds (above 0, at most 86400) in memory
   * and write nothing to `out`: each `save()` writes them as a new movie
   * beside it (`name-replay-<n>.mp4`). The end then gives frames 0 and
   * path '' (no movie is at `out`).
   */
  replayBuffer?: number;
  /**
   * Write the movie in pieces of this many seconds of recorded time (above 0,
   * at most 86400), each a movie of its own beside `out` (`name-<n>.mp4`, the
   * first free numbers from 1): a 'segment' event for each piece finished,
   * and the end gives the frames of all pieces and the last piece's path.
   * Not with `replayBuffer` (a TypeError).
   */
  segment?: number;
  /**
   * What the encoder may give up for size (--quality): 'medium' is the
   * default; 'lossless' keeps every pixel of the converted picture.
   */
  quality?: 'low' | 'medium' | 'high' | 'lossless';
  /**
   * The movie's rate at most, in kbit/s over any second (--bitrate): a
   * positive whole number. Not with quality 'lossless' (a TypeError).
   */
  bitrate?: number;
  /** The video codec (--codec). Default 'h264'. */
  codec?: 'h264' | 'av1' | 'hevc';
  /**
   * The movie's size in pixels (--size), as 'WxH' or an object: the picture
   * is scaled to fit with its aspect kept, black around. Default: the
   * target's (or the crop's) own size.
   */
  size?: `${number}x${number}` | { width: number; height: number };
  /**
   * A frame every 1/fps, repeats included, with the movie saying constant
   * rate, as video editors want (--constant-frame-rate). Default false:
   * frames at their capture times.
   */
  constantFrameRate?: boolean;
  /**
   * With several `audio` sources: 'mixed' into one track (the default) or
   * 'separate', each source a track of its own (--audio-tracks).
   */
  audioTracks?: 'mixed' | 'separate';
  /** Emit a 'progress' event once a second (--progress). Default false. */
  progress?: boolean;
  /**
   * Finish the movie when this process is gone, however it ends (SIGKILL
   * too), or the recorder's standard input ends (--stop-with-parent).
   * Default false.
   */
  stopWithParent?: boolean;
}

/** What a 'progress' event carries. */
export interface ProgressInfo {
  /** Movie time recorded so far, in seconds; stands still while paused. */
  seconds: number;
  /** Frames handed to the writer so far. */
  frames: number;
  /** Size of the movie file so far, in bytes. */
  bytes: number;
}

/** A finished piece of a movie written with the segment option. */
export interface SegmentInfo {
  /** The piece, beside `out`. */
  path: string;
  /** The frames it holds. */
  frames: number;
}

/** A replay buffer's movie, once it is complete. */
export interface SavedReplay {
  /** The new movie, beside `out`. */
  path: string;
  /** Its length in seconds. */
  duration: number;
}

/** What `audio` takes. */
export type AudioSource = 'system' | 'mic' | (string & {});

/** A sound device that `listAudioDevices` found. */
export interface AudioDevice {
  /** What `startRecording({ audio })` takes. */
  name: string;
  /** 'monitor': what an output plays; 'input': a microphone. */
  kind: 'monitor' | 'input';
  description: string;
}

/** Exactly one target. `windowOwner` only narrows a `windowTitle` match to one application. */
export type RecordingOptions = RecordingSettings & (
  | { window: TargetId; display?: never; windowTitle?: never; windowOwner?: never; displayBounds?: never; pickWindow?: never }
  | { display: TargetId; window?: never; windowTitle?: never; windowOwner?: never; displayBounds?: never; pickWindow?: never }
  | { windowTitle: string; windowOwner?: string; window?: never; display?: never; displayBounds?: never; pickWindow?: never }
  | { displayBounds: Rectangle; window?: never; display?: never; windowTitle?: never; windowOwner?: never; pickWindow?: never }
  | { pickWindow: true; window?: never; display?: never; windowTitle?: never; windowOwner?: never; displayBounds?: never }
);

/** The start lines: the capture runs. */
export interface StartInfo {
  /** The movie's size in pixels. */
  width: number;
  height: number;
  /** The recorded window's application; absent for displays. */
  owner?: string;
  /** The target's frame in screen coordinates. */
  windowFrame?: { x: number; y: number; width: number; height: number };
  /** The movie's path, as passed in `out`. */
  path: string;
}

/** How a run ended. */
export type FinishInfo =
  | {
      /** Frames in the movie. */
      frames: number;
      /** The finished movie. */
      path: string;
      /** The run's ERROR lines; a movie is still there, but check them. */
      errors: string[];
    }
  | {
      frames: 0;
      /** No movie was written. */
      path: null;
      errors: string[];
      /** Why there is no movie: the first ERROR line, the process's end, or a stop before the first frame. */
      reason: string;
    };

export type ErrorCode =
  | 'ERROR_LINE'
  | 'LIST_FAILED'
  | 'NO_LINE'
  | 'STOPPED'
  | 'SPAWN_FAILED'
  | 'UNEXPECTED_OUTPUT'
  | 'SAVE_FAILED'
  | 'NOT_RECORDING';

export declare class TamselCaptureError extends Error {
  readonly name: 'TamselCaptureError';
  readonly code: ErrorCode;
  /** The recorder's own line, for ERROR_LINE, LIST_FAILED and UNEXPECTED_OUTPUT. */
  readonly line?: string;
  /** The last lines of the recorder's standard error. */
  readonly trace: string[];
}

export declare class Recording {
  private constructor();
  /** The recorder's process id; undefined if it could not be started. */
  readonly pid: number | undefined;
  /** Resolves on the RECORDING line; rejects with a TamselCaptureError if the run ends before it. */
  readonly started: Promise<StartInfo>;
  /** Resolves once the process has ended; rejects only if the recorder could not be started. */
  readonly finished: Promise<FinishInfo>;
  /** Writes "stop" on the recorder's standard input; returns `finished`. */
  stop(): Promise<FinishInfo>;
  /**
   * With `replayBuffer`: writes "save"; resolves once the movie is complete.
   * Rejects with TypeError without a replay buffer, with SAVE_FAILED when the
   * recorder could not save, NOT_RECORDING when the recording is ending.
   */
  save(): Promise<SavedReplay>;
  /** Each replay saved, whoever asked for it. */
  on(event: 'saved', listener: (saved: SavedReplay) => void): this;
  /**
   * Waits for the start, writes "pause" and resolves on PAUSED (at once when
   * already paused). Rejects with code 'STOPPED' once the recording is
   * stopped or ends first.
   */
  pause(): Promise<void>;
  /** The same with "resume", resolving on RESUMED. */
  resume(): Promise<void>;
  /** Once a second with the progress option. */
  on(event: 'progress', listener: (progress: ProgressInfo) => void): this;
  /** Each piece finished with the segment option, every one but the last (which `finished` names). */
  on(event: 'segment', listener: (segment: SegmentInfo) => void): this;

  /** Each line of standard error (diagnostics: TRACE lines, the "wrote" summary). */
  on(event: 'trace', listener: (line: string) => void): this;
  /** Each line of standard output that begins ERROR, as it comes. */
  on(event: 'errorLine', listener: (line: string) => void): this;
  once(event: 'trace' | 'errorLine', listener: (line: string) => void): this;
  off(event: 'trace' | 'errorLine', listener: (line: string) => void): this;
  addListener(event: 'trace' | 'errorLine', listener: (line: string) => void): this;
  removeListener(event: 'trace' | 'errorLine', listener: (line: string) => void): this;
}

/** Runs `tamsel_capture list`. */
export declare function listTargets(options?: ListOptions): Promise<Targets>;

/**
 * Runs `tamsel_capture list --audio`: the sound devices of the sound server.
 * Rejects with code 'ERROR_LINE' (the line in `line`) when no server answers.
 */
export declare function listAudioDevices(options?: ListOptions): Promise<AudioDevice[]>;

/**
 * Starts `tamsel_capture record`. Throws a TypeError or RangeError for bad
 * options, and the signal's reason for an aborted signal, before any process
 * starts.
 */
export declare function startRecording(options: RecordingOptions): Recording;
