// tamsel-capture: drive the tamsel_capture screen recorder from Node.js.
export { listAudioDevices, listTargets } from './lib/list_targets.js';
export { Recording, startRecording } from './lib/recording.js';
export { TamselCaptureError } from './lib/errors.js';
