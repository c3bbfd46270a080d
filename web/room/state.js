// What the browser knows of the meeting, fed by the envelopes; features
// subscribe to the envelope members they care about.
export const PERMISSIONS = [
  ['video', 'Video'], ['audio', 'Audio'], ['screen', 'Screen'], ['board', 'Board'],
  ['file', 'Files'], ['chat', 'Chat'], ['player', 'Player'], ['office', 'Office'],
];

export function createRoom(joinKey) {
  const listeners = new Map();
  const room = {
    joinKey,
    me: null,
    meetId: 0,
    title: '',
    users: new Map(),
    defaultPermission: {},
    hands: new Set(),
    // The panel the meeting shows everybody; board updates count only while it is the whiteboard.
    activePanel: 'ProfessionalWhiteboard',
    send: () => false,
    on(member, fn) {
      if (!listeners.has(member)) listeners.set(member, []);
      listeners.get(member).push(fn);
    },
    emit(member, value) {
      for (const fn of listeners.get(member) ?? []) fn(value);
    },
    isModerator: () => (room.me?.role ?? 0) !== 0,
    can: (flag) => Boolean(room.me?.permission?.[flag]),
    nameOf: (id) => room.users.get(id)?.name ?? (id === room.me?.id ? room.me.name : 'someone'),
  };
  return room;
}

// The members of one envelope, in the order the features expect.
export function dispatch(room, envelope) {
  for (const [member, value] of Object.entries(envelope)) room.emit(member, value ?? {});
}
