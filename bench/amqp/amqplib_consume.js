// AMQP intake benchmark, Node amqplib's side: consume N with prefetch 1,
// no-op handler, ack each.
const amqp = require('amqplib');

async function main() {
  const [url, queue, nText] = process.argv.slice(2);
  const n = Number(nText);
  const conn = await amqp.connect(url);
  const ch = await conn.createChannel();
  await ch.assertQueue(queue, { durable: false, autoDelete: false });
  await ch.prefetch(1);
  let count = 0;
  const t0 = process.hrtime.bigint();
  const c0 = process.cpuUsage();
  await new Promise((resolve) => {
    ch.consume(queue, (msg) => {
      ch.ack(msg);
      if (++count === n) resolve();
    }, { noAck: false });
  });
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const c = process.cpuUsage(c0);
  const cpu = (c.user + c.system) / 1e6;
  await ch.close();
  await conn.close();
  console.log(`amqplib (node)    ${n} msgs  ${seconds.toFixed(2)} s  ${(n / seconds).toFixed(0)} msgs/s  ${(cpu * 1000 / n).toFixed(3)} CPU s per 1000 msgs`);
}

main().catch((e) => { console.error(e); process.exit(1); });
