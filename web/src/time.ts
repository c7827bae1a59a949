const weekdays = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const months = [
  "January",
  "February",
  "March",
  "April",
  "May",
  "June",
  "July",
  "August",
  "September",
  "October",
  "November",
  "December",
];

/** "Monday, March 3, 2025" in local time. */
export function fullDate(date: Date): string {
  return `${weekdays[date.getDay()]}, ${months[date.getMonth()]} ${date.getDate()}, ${date.getFullYear()}`;
}

/** "Mar 3, 4:05 PM" for seconds since the epoch, in local time. */
export function eventTime(timestamp: number): string {
  const date = new Date(timestamp * 1000);
  const hours = date.getHours();
  const minutes = String(date.getMinutes()).padStart(2, "0");
  return `${months[date.getMonth()].slice(0, 3)} ${date.getDate()}, ${hours % 12 || 12}:${minutes} ${hours < 12 ? "AM" : "PM"}`;
}

export interface Day {
  date: Date;
  weekday: string;
  day: number;
  today: boolean;
}

/** Monday to Sunday of the week holding now, each at local noon. */
export function week(now: Date): Day[] {
  const sinceMonday = (now.getDay() + 6) % 7;
  return Array.from({ length: 7 }, (_, i) => {
    const date = new Date(now.getFullYear(), now.getMonth(), now.getDate() - sinceMonday + i, 12);
    return {
      date,
      weekday: weekdays[date.getDay()].slice(0, 3),
      day: date.getDate(),
      today:
        date.getFullYear() === now.getFullYear() &&
        date.getMonth() === now.getMonth() &&
        date.getDate() === now.getDate(),
    };
  });
}
