// Opens N HTTP/2-over-TLS connections (ALPN h2, SNI HOST), makes one request on each, then keeps
// them idle, as a browser keeps its connections: Node's HTTP/2 client answers what a server sends
// on an idle connection (SETTINGS are acknowledged, PINGs answered) at once.
//
// Usage: node proxy_idle_h2.js PORT HOST N READY_FILE DONE_FILE
// At most 64 requests are in flight at once. Writes READY_FILE with "answered failed" once every
// connection got its answer (or 120 s passed), then holds every connection open until DONE_FILE
// exists (or 60 s pass).
'use strict';
const fs = require('fs');
const http2 = require('http2');

const [port, host, count, ready, done] = process.argv.slice(2);
const total = Number(count);
const IN_FLIGHT = 64;
const held = [];
let started = 0, answered = 0, failed = 0, running = 0, finished = false;

function open() {
  started++;
  running++;
  const session = http2.connect(`https://127.0.0.1:${port}`, { servername: host, rejectUnauthorized: false });
  session.on('error', () => {});
  let ok = false, settled = false;
  const settle = (good) => {
    if (settled) return;
    settled = true;
    running--;
    if (good) {
      answered++;
      held.push(session);
    } else {
      failed++;
      session.destroy();
    }
    next();
  };
  const req = session.request({ ':path': '/', ':authority': host });
  req.on('response', (head) => { ok = head[':status'] === 200; });
  req.on('data', () => {});
  req.on('end', () => settle(ok));
  req.on('error', () => settle(false));
  req.on('close', () => settle(ok));
  req.end();
}

function next() {
  while (started < total && running < IN_FLIGHT) open();
  if (!finished && answered + failed === total) hold();
}

function hold() {
  finished = true;
  fs.writeFileSync(ready, `${answered} ${failed}\n`);
  const end = Date.now() + 60000;
  const poll = setInterval(() => {
    if (!fs.existsSync(done) && Date.now() < end) return;
    clearInterval(poll);
    for (const s of held) s.destroy();
    process.exit(0);
  }, 100);
}

setTimeout(() => {
  if (finished) return;
  failed = total - answered;
  hold();
}, 120000);
next();
