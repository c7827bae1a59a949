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

  it("the epoch reads as its local date and time (the tests run in UTC)", () => {
    expect(eventTime(0)).toBe("Jan 1, 12:00 AM");
  });
});
