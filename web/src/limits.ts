/**
 * The lengths the core takes, counted as it counts them: in Unicode code
 * points. A field's minLength and maxLength count UTF-16 code units, so
 * maxLength would cut a name or password of emoji at half its length. The
 * browser compiles a pattern attribute in its Unicode mode, where a character
 * is a code point, and anchors it at both ends; so the limits live in patterns.
 */

// The Unicode White_Space property, as the core trims it.
const space = "\\t-\\r \\x85\\xA0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000";

// C0, DEL and C1: the core refuses them in a name, once it is trimmed.
const control = "\\x00-\\x1F\\x7F-\\x9F";

/**
 * A display or workspace name: 1 to 60 characters once White_Space is trimmed
 * from both ends, none of them a control character.
 */
export const labelPattern = `[${space}]*[^${space}${control}](?:[^${control}]{0,58}[^${space}${control}])?[${space}]*`;

/** The browser shows a field's title under its own hint when the pattern does not match. */
export const labelHint = "1 to 60 characters, not only spaces, no control characters";

/** A password: 15 to 128 characters, at most 512 bytes of UTF-8 however they are made. */
export const passwordPattern = "[\\s\\S]{15,128}";

export const passwordHint = "15 to 128 characters";
