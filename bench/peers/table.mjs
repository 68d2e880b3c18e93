// Prints the side-by-side table from the results folder that run.sh fills: ours-*.json
// (Google Benchmark, median of its repetitions) and <peer>-*.json (harness.mjs), each for
// the stream written event by event ("events") and all at once ("bulk").

import fs from 'node:fs';
import path from 'node:path';

const folder = process.argv[2];
const read = (name) => JSON.parse(fs.readFileSync(path.join(folder, name), 'utf8'));
const DELTAS = 2000;

function median(results, name) {
  // Run names carry the measuring options after the name: "ClientStream/process_time/real_time".
  const entry = results.benchmarks.find((item) => item.run_name.split('/')[0] === name
                                                  && item.aggregate_name === 'median');
  if (entry?.error_occurred) throw new Error(`${name}: ${entry.error_message}`);
  return entry;
}

const rows = [];
const oursEvents = read('ours-events.json');
const oursBulk = read('ours-bulk.json');
for (const [label, prefix] of [['vorn_rizurodez AsyncOpenAI (client layer)', 'Client'],
                               ['vorn_rizurodez OpenAILMInvoker (invoke)', 'Invoker']]) {
  const plain = median(oursEvents, `${prefix}PlainCall`);
  const stream = median(oursEvents, `${prefix}Stream`);
  const bulk = median(oursBulk, `${prefix}Stream`);
  if (!plain && prefix === 'Invoker') continue;  // a build without the invoker benchmarks
  if (!plain || !stream || !bulk) throw new Error(`${label}: results missing`);
  rows.push({label, plainCpu: plain.cpu_time, plainWall: plain.real_time, streamCpu: stream.cpu_time,
             bulkCpu: bulk.cpu_time});
}
for (const [label, peer] of [['openai (Node SDK)', 'openai'], ['ai + @ai-sdk/openai', 'ai-sdk']]) {
  const events = read(`${peer}-events.json`);
  const bulk = read(`${peer}-bulk.json`);
  rows.push({label, plainCpu: events.plain_cpu_us, plainWall: events.plain_wall_us, streamCpu: events.stream_cpu_us,
             bulkCpu: bulk.stream_cpu_us});
}

const fixed = (value, digits = 1) => value.toFixed(digits);
const ours = rows.filter((row) => row.label.startsWith('vorn_rizurodez'));
console.log('| client | plain call: CPU µs | wall µs | stream, one event a write: CPU µs per event | '
            + 'stream, all at once: CPU µs per event |');
console.log('|---|---:|---:|---:|---:|');
for (const row of rows) {
  console.log(`| ${row.label} | ${fixed(row.plainCpu)} | ${fixed(row.plainWall)} | `
              + `${fixed(row.streamCpu / DELTAS, 2)} | ${fixed(row.bulkCpu / DELTAS, 2)} |`);
}
console.log('');
console.log('| peer CPU / ours | plain call | stream, one event a write | stream, all at once |');
console.log('|---|---:|---:|---:|');
for (const peer of rows.filter((row) => !row.label.startsWith('vorn_rizurodez'))) {
  for (const mine of ours) {
    console.log(`| ${peer.label} / ${mine.label} | ${fixed(peer.plainCpu / mine.plainCpu)}x | `
                + `${fixed(peer.streamCpu / mine.streamCpu)}x | ${fixed(peer.bulkCpu / mine.bulkCpu)}x |`);
  }
}

// Chat Completions, when run.sh ran it: our client and invoker beside the SDK's
// chat.completions.create.
if (fs.existsSync(path.join(folder, 'chat-ours-events.json'))) {
  const chatEvents = read('chat-ours-events.json');
  const chatBulk = read('chat-ours-bulk.json');
  const chatRows = [];
  for (const [label, prefix] of [['vorn_rizurodez chat.completions (client layer)', 'ChatClient'],
                                 ['vorn_rizurodez OpenAIChatCompletionsLMInvoker (invoke)', 'ChatInvoker']]) {
    const plain = median(chatEvents, `${prefix}PlainCall`);
    const stream = median(chatEvents, `${prefix}Stream`);
    const bulk = median(chatBulk, `${prefix}Stream`);
    chatRows.push({label, plainCpu: plain.cpu_time, plainWall: plain.real_time, streamCpu: stream.cpu_time,
                   bulkCpu: bulk.cpu_time});
  }
  const events = read('openai-chat-events.json');
  const bulk = read('openai-chat-bulk.json');
  const peer = {label: 'openai (Node SDK) chat.completions.create', plainCpu: events.plain_cpu_us,
                plainWall: events.plain_wall_us, streamCpu: events.stream_cpu_us, bulkCpu: bulk.stream_cpu_us};
  console.log('');
  console.log('| Chat Completions client | plain call: CPU µs | wall µs | stream, one event a write: CPU µs per event | '
              + 'stream, all at once: CPU µs per event |');
  console.log('|---|---:|---:|---:|---:|');
  for (const row of [...chatRows, peer]) {
    console.log(`| ${row.label} | ${fixed(row.plainCpu)} | ${fixed(row.plainWall)} | `
                + `${fixed(row.streamCpu / DELTAS, 2)} | ${fixed(row.bulkCpu / DELTAS, 2)} |`);
  }
  console.log('');
  console.log('| peer CPU / ours (Chat Completions) | plain call | stream, one event a write | stream, all at once |');
  console.log('|---|---:|---:|---:|');
  for (const mine of chatRows) {
    console.log(`| ${peer.label} / ${mine.label} | ${fixed(peer.plainCpu / mine.plainCpu)}x | `
                + `${fixed(peer.streamCpu / mine.streamCpu)}x | ${fixed(peer.bulkCpu / mine.bulkCpu)}x |`);
  }
}
