// The peer of the fan-out benchmark: a broadcast server on Node's `ws`
// library. A connection to "/pub" is the publisher; every binary message it
// sends goes to every other connection, as in the library's broadcast example.
//
//   node bench/hub/ws-peer.mjs [port]     prints "listening on <port>"
import { WebSocketServer, WebSocket } from 'ws';

const port = Number(process.argv[2] ?? 0);
const wss = new WebSocketServer({ host: '127.0.0.1', port, perMessageDeflate: false, maxPayload: 1310720 });

wss.on('connection', (ws, req) => {
  if (req.url !== '/pub') return;
  ws.on('message', (data, isBinary) => {
    wss.clients.forEach((client) => {
      if (client !== ws && client.readyState === WebSocket.OPEN) client.send(data, { binary: isBinary });
    });
  });
});

wss.on('listening', () => console.log(`listening on ${wss.address().port}`));
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(0));
