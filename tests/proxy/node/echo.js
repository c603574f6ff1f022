// A TCP echo through Node's own event loop (libuv: a completion port,
// AcceptEx, ConnectEx): the server echoes each message with a prefix; the
// result goes to a file (Node under Wine cannot write to an inherited pipe).
const net = require('net');
const fs = require('fs');
const messages = ['hello node', 'bytes "<&>\\\t\u00e9', 'third'];
const server = net.createServer(c => c.on('data', d => c.write(Buffer.concat([Buffer.from('echo:'), d]))));
server.listen(0, '127.0.0.1', () => {
  const client = net.connect(server.address().port, '127.0.0.1');
  let got = Buffer.alloc(0);
  let sent = 0;
  const next = () => client.write(messages[sent++]);
  client.on('connect', next);
  client.on('data', d => {
    got = Buffer.concat([got, d]);
    if (sent < messages.length) next();
    else if (got.toString().split('echo:').length - 1 === messages.length) {
      fs.writeFileSync(process.argv[2], got);
      client.end();
      server.close();
    }
  });
});
