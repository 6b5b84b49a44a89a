// The options both calls share: which program runs, in which environment,
// and the AbortSignal that ends it.

export const PROGRAM_NAME = 'tamsel_capture';

/**
 * The caller's `binary`, then TAMSEL_CAPTURE_BIN of the environment the
 * program will get, then whatever `tamsel_capture` that environment's PATH
 * finds (spawn looks it up there).
 * @param {unknown} binary
 * @param {Record<string, string | undefined>} env
 * @returns {string}
 */
export function findBinary(binary, env) {
  if (binary !== undefined) {
    if (typeof binary !== 'string' || binary === '' || binary.includes('\0')) {
      throw new TypeError('binary must be a non-empty path');
    }
    return binary;
  }
  return env.TAMSEL_CAPTURE_BIN || PROGRAM_NAME;
}

/**
 * @param {{ binary?: unknown, env?: unknown, signal?: unknown }} options
 * @returns {{ binary: string, env: Record<string, string | undefined>, signal: AbortSignal | undefined }}
 */
export function processOptions(options) {
  const env = options.env === undefined ? process.env : options.env;
  if (env === null || typeof env !== 'object') throw new TypeError('env must be an object of environment variables');
  const signal = options.signal;
  if (signal !== undefined && !(typeof signal === 'object' && signal !== null &&
      typeof signal.aborted === 'boolean' && typeof signal.addEventListener === 'function')) {
    throw new TypeError('signal must be an AbortSignal');
  }
  return { binary: findBinary(options.binary, env), env, signal };
}

/** @param {AbortSignal} signal */
export function abortReason(signal) {
  if (signal.reason !== undefined) return signal.reason;
  const error = new Error('The operation was aborted');
  error.name = 'AbortError';
  return error;
}
