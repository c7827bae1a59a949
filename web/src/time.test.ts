import { describe, expect, it } from "vitest";
import { eventTime, fullDate, week } from "./time";

describe("week strip", () => {
  const strip = (now: Date) => week(now).map((d) => `${d.weekday} ${d.day}${d.today ? "*" : ""}`);
  it.each([
    ["a Sunday", new Date(2025, 2, 9, 23, 59), ["Mon 3", "Tue 4", "Wed 5", "Thu 6", "Fri 7", "Sat 8", "Sun 9*"]],
    ["a Monday", new Date(2025, 2, 3, 0, 0), ["Mon 3*", "Tue 4", "Wed 5", "Thu 6", "Fri 7", "Sat 8", "Sun 9"]],
    ["a month end", new Date(2025, 6, 31, 8), ["Mon 28", "Tue 29", "Wed 30", "Thu 31*", "Fri 1", "Sat 2", "Sun 3"]],
    ["a year end", new Date(2025, 11, 29, 12), ["Mon 29*", "Tue 30", "Wed 31", "Thu 1", "Fri 2", "Sat 3", "Sun 4"]],
    ["a leap day", new Date(2024, 1, 29, 18), ["Mon 26", "Tue 27", "Wed 28", "Thu 29*", "Fri 1", "Sat 2", "Sun 3"]],
  ])("%s", (_, now, expected) => expect(strip(now)).toEqual(expected));

  it("marks only the day with the same calendar date, not the same day number", () => {
    const days = week(new Date(2025, 6, 31, 8));
    expect(days.filter((d) => d.today).map((d) => d.date.getMonth())).toEqual([6]);
    expect(days.every((d) => d.date.getHours() === 12)).toBe(true);
  });
});

describe("time formats", () => {
  it.each([
    [new Date(2025, 2, 3, 9), "Monday, March 3, 2025"],
    [new Date(2024, 11, 29), "Sunday, December 29, 2024"],
  ])("full date of %s", (date, text) => expect(fullDate(date)).toBe(text));

  const at = (y: number, m: number, d: number, h: number, min: number) => new Date(y, m, d, h, min).getTime() / 1000;
  it.each([
    [at(2025, 2, 3, 16, 5), "Mar 3, 4:05 PM"],
    [at(2025, 0, 1, 0, 0), "Jan 1, 12:00 AM"],
    [at(2025, 8, 30, 12, 30), "Sep 30, 12:30 PM"],
    [at(2025, 4, 9, 11, 59), "May 9, 11:59 AM"],
  ])("activity time %d", (timestamp, text) => expect(eventTime(timestamp)).toBe(text));

  // Kiritimati was 10:40 behind UTC then.
  it("the epoch reads as its local date and time", () => {
    expect(eventTime(0)).toBe(
      { UTC: "Jan 1, 12:00 AM", "Pacific/Kiritimati": "Dec 31, 1:20 PM", "Pacific/Pago_Pago": "Dec 31, 1:00 PM" }[zone],
    );
  });
});

// The suite runs in UTC and again in zones 14 hours ahead of it and 11 behind
// (vitest.config.ts); near midnight their days differ from UTC's.
const zone = process.env.TZ ?? "";

describe("the local day near midnight", () => {
  // 2025-03-03 23:30 UTC, and an hour later.
  const late = Date.UTC(2025, 2, 3, 23, 30) / 1000;
  const expected: Record<string, [string, string, string, string]> = {
    UTC: ["Mar 3, 11:30 PM", "Mar 4, 12:30 AM", "Monday, March 3, 2025", "Mon 3*"],
    "Pacific/Kiritimati": ["Mar 4, 1:30 PM", "Mar 4, 2:30 PM", "Tuesday, March 4, 2025", "Tue 4*"],
    "Pacific/Pago_Pago": ["Mar 3, 12:30 PM", "Mar 3, 1:30 PM", "Monday, March 3, 2025", "Mon 3*"],
  };

  it("runs in a zone with expectations", () => {
    expect(Object.keys(expected)).toContain(zone);
    expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe(zone);
  });

  it("gives the activity's day and time, the date and the week's today in local time", () => {
    const [first, second, date, today] = expected[zone];
    expect(eventTime(late)).toBe(first);
    expect(eventTime(late + 3600)).toBe(second);
    expect(fullDate(new Date(late * 1000))).toBe(date);
    const marked = week(new Date(late * 1000)).find((d) => d.today);
    expect(marked && `${marked.weekday} ${marked.day}*`).toBe(today);
  });
});
