// The recorder prints every name and path it did not make itself (titles,
// application and device names, the --out path) with its control characters
// escaped, so that no text can end a line or split a field: \t \n \r, and
// \xHH for each other byte (C0 controls, DEL, the two bytes of a C1
// control). A backslash is doubled only where it would otherwise start one of
// those escapes; any other backslash stands for itself.

const ESCAPE = /\\[\\tnr]|(?:\\x[0-9a-fA-F]{2})+/g;
const SIMPLE = { '\\\\': '\\', '\\t': '\t', '\\n': '\n', '\\r': '\r' };

/**
 * The text a printed field stands for.
 * @param {string} printed
 * @returns {string}
 */
export function unescapeText(printed) {
  return printed.replace(ESCAPE, (escape) => {
    if (escape in SIMPLE) return SIMPLE[escape];
    // A run of \xHH is one byte sequence: the two halves of a C1 control
    // decode together.
    const bytes = escape.split('\\x').slice(1).map((hex) => parseInt(hex, 16));
    return Buffer.from(bytes).toString('utf8');
  });
}
