/**
 * A display or workspace name as the core takes it: 1 to 60 characters once
 * White_Space is trimmed from both ends, counted as Unicode code points.
 *
 * A field's maxLength counts UTF-16 code units, so it would cut a name of
 * emoji at 30. The browser compiles a pattern in its Unicode mode, where a
 * character is a code point, so the pattern counts what the core counts.
 */
export const labelLimit = 60;

// The Unicode White_Space property, as the core trims it.
const space = "\\t-\\r \\x85\\xA0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000";

/** For the pattern attribute: the browser anchors it at both ends. */
export const labelPattern = `[${space}]*[^${space}](?:[\\s\\S]{0,${labelLimit - 2}}[^${space}])?[${space}]*`;

/** The browser shows it under its own hint when the pattern does not match. */
export const labelHint = `1 to ${labelLimit} characters, not only spaces`;
