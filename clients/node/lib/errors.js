// The one error type a caller has to know. `code` tells the kinds apart
// without parsing messages; `line` is the recorder's own words when there
// are any.

/** @typedef {'ERROR_LINE'|'LIST_FAILED'|'NO_LINE'|'STOPPED'|'SPAWN_FAILED'|'UNEXPECTED_OUTPUT'} ErrorCode */

export class TamselCaptureError extends Error {
  /**
   * @param {ErrorCode} code
   * @param {string} message
   * @param {{ line?: string, trace?: string[], cause?: unknown }} [details]
   */
  constructor(code, message, details = {}) {
    super(message, details.cause === undefined ? undefined : { cause: details.cause });
    this.name = 'TamselCaptureError';
    this.code = code;
    if (details.line !== undefined) this.line = details.line;
    // The last lines of standard error: the recorder's reasons often stand
    // there (a path it could not write, a portal's refusal).
    this.trace = details.trace ?? [];
  }
}
