// The administration API: one POST of a JSON envelope to "/api".
export async function api(type, data, secret) {
  const envelope = { Type: type, Data: data ?? {} };
  if (secret) envelope.Secret = secret;
  const res = await fetch('/api', { method: 'POST', body: JSON.stringify(envelope) });
  const text = await res.text();
  if (!res.ok) throw new Error(text || `HTTP ${res.status}`);
  try {
    return JSON.parse(text);
  } catch {
    throw new Error('the server answered with something other than JSON');
  }
}

// The panel account kept for this browser tab after "Log in".
const KEY = 'convoke.panel';
export const panel = {
  get: () => { try { return JSON.parse(sessionStorage.getItem(KEY)); } catch { return null; } },
  set: (account) => sessionStorage.setItem(KEY, JSON.stringify(account)),
  clear: () => sessionStorage.removeItem(KEY),
};

// Seats made by Join cannot be read back by their key, so the page that took
// the seat hands the meeting id on: in the address's fragment (the seat's link
// then works in any browser) and in this browser's storage.
export function enterSeat(url, meetId) {
  const key = url.split('/').pop();
  try { localStorage.setItem(`convoke.seat.${key}`, String(meetId)); } catch { /* storage off: the fragment suffices */ }
  location.assign(`${url}#${meetId}`);
}

export async function meetingOfSeat(joinKey) {
  const fromLink = Number(location.hash.slice(1));
  if (fromLink > 0) return fromLink;
  const kept = Number(localStorage.getItem(`convoke.seat.${joinKey}`));
  if (kept > 0) return kept;
  const seat = await api('GetParticipant', { PID: joinKey });
  return seat.Status === 'ok' ? seat.Participant?.MeetInfoID ?? 0 : 0;
}
