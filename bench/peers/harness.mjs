// Times one peer SDK against the benchmark server: client CPU (user + system of this
// process, from process.cpuUsage) per non-streamed call and per streamed event.
//
//   node harness.mjs openai  http://127.0.0.1:<port>/v1 [calls] [streams]
//   node harness.mjs ai-sdk  http://127.0.0.1:<port>/v1 [calls] [streams]
//   node harness.mjs openai-chat http://127.0.0.1:<port>/v1 [calls] [streams]   # chat.completions.create
//
// With 0 calls only the streams are timed.
// Prints one JSON object. Each side reads the answer's text (and the stream's deltas), as
// an application would; a reply that does not carry the expected text fails the run.

import {performance} from 'node:perf_hooks';

const [sdk, baseURL, callsArgument, streamsArgument] = process.argv.slice(2);
const CALLS = Number(callsArgument ?? 2000);
const STREAMS = Number(streamsArgument ?? 40);
const MODEL = 'gpt-4.1';
const PROMPT = 'Tell me a three sentence bedtime story about a unicorn.';
const API_KEY = 'sk-bench-not-a-real-key';

async function makeOpenAI() {
  const {default: OpenAI} = await import('openai');
  const client = new OpenAI({apiKey: API_KEY, baseURL, maxRetries: 0});
  return {
    async plain() {
      const response = await client.responses.create({model: MODEL, input: PROMPT});
      return {text: response.output_text, outputTokens: response.usage.output_tokens};
    },
    async stream() {
      const events = await client.responses.create({model: MODEL, input: PROMPT, stream: true});
      let text = '';
      let deltas = 0;
      let outputTokens = 0;
      for await (const event of events) {
        if (event.type === 'response.output_text.delta') {
          text += event.delta;
          ++deltas;
        } else if (event.type === 'response.completed') {
          outputTokens = event.response.usage.output_tokens;
        }
      }
      return {text, deltas, outputTokens};
    },
  };
}

async function makeOpenAIChat() {
  const {default: OpenAI} = await import('openai');
  const client = new OpenAI({apiKey: API_KEY, baseURL, maxRetries: 0});
  const messages = [{role: 'user', content: PROMPT}];
  return {
    async plain() {
      const completion = await client.chat.completions.create({model: MODEL, messages});
      return {text: completion.choices[0].message.content, outputTokens: completion.usage.completion_tokens};
    },
    async stream() {
      const chunks = await client.chat.completions.create({model: MODEL, messages, stream: true,
                                                           stream_options: {include_usage: true}});
      let text = '';
      let deltas = 0;
      let outputTokens = 0;
      for await (const chunk of chunks) {
        for (const choice of chunk.choices) {
          if (choice.delta?.content) {
            text += choice.delta.content;
            ++deltas;
          }
        }
        if (chunk.usage) outputTokens = chunk.usage.completion_tokens;
      }
      return {text, deltas, outputTokens};
    },
  };
}

async function makeAiSdk() {
  const {generateText, streamText} = await import('ai');
  const {createOpenAI} = await import('@ai-sdk/openai');
  const provider = createOpenAI({apiKey: API_KEY, baseURL});
  const model = provider.responses(MODEL);
  return {
    async plain() {
      const result = await generateText({model, prompt: PROMPT, maxRetries: 0});
      return {text: result.text, outputTokens: result.usage.outputTokens};
    },
    async stream() {
      const result = streamText({model, prompt: PROMPT, maxRetries: 0, onError: () => {}});
      let text = '';
      let deltas = 0;
      for await (const delta of result.textStream) {
        text += delta;
        ++deltas;
      }
      const usage = await result.usage;
      return {text, deltas, outputTokens: usage.outputTokens};
    },
  };
}

function check(condition, what) {
  if (!condition) throw new Error(`${sdk}: ${what}`);
}

function cpuMicros(since) {
  const used = process.cpuUsage(since);
  return used.user + used.system;
}

async function main() {
  const makers = {'openai': makeOpenAI, 'openai-chat': makeOpenAIChat, 'ai-sdk': makeAiSdk};
  const client = makers[sdk] ? await makers[sdk]() : null;
  if (!client || !baseURL) {
    console.error('usage: node harness.mjs openai|openai-chat|ai-sdk <base-url> [calls] [streams]');
    process.exit(2);
  }

  // Warm up the JIT and the connection pool before measuring.
  const first = await client.plain();
  check(first.text.length > 1000 && first.outputTokens === 87, 'plain reply lacks its text or usage');
  for (let index = 0; index < 300; ++index) await client.plain();
  const firstStream = await client.stream();
  check(firstStream.deltas === 2000 && firstStream.outputTokens === 2000, `stream gave ${firstStream.deltas} deltas`);
  for (let index = 0; index < 4; ++index) await client.stream();

  let cpu = process.cpuUsage();
  let wall = performance.now();
  for (let index = 0; index < CALLS; ++index) {
    const reply = await client.plain();
    check(reply.text === first.text, 'plain reply changed');
  }
  const plainCpu = CALLS > 0 ? cpuMicros(cpu) / CALLS : null;
  const plainWall = CALLS > 0 ? ((performance.now() - wall) * 1000) / CALLS : null;

  cpu = process.cpuUsage();
  wall = performance.now();
  let events = 0;
  for (let index = 0; index < STREAMS; ++index) {
    const reply = await client.stream();
    check(reply.text === firstStream.text, 'stream text changed');
    events += reply.deltas;
  }
  const streamCpu = cpuMicros(cpu) / STREAMS;
  const streamWall = ((performance.now() - wall) * 1000) / STREAMS;

  process.stdout.write(JSON.stringify({
    client: sdk,
    calls: CALLS,
    streams: STREAMS,
    plain_cpu_us: plainCpu,
    plain_wall_us: plainWall,
    stream_cpu_us: streamCpu,
    stream_wall_us: streamWall,
    event_cpu_us: streamCpu / (events / STREAMS),
  }) + '\n');
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
