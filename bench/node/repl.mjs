// The Node.js contender of the turn benchmarks: the same conversation as rulechat, over the
// official openai package. It reads config.json and OPENAI_API_KEY as rulechat does, reaches
// api.openai.com through HTTPS_PROXY (undici's ProxyAgent, HTTP/2 offered by ALPN) and trusts
// NODE_EXTRA_CA_CERTS. One question per line on standard input; "exit" or the end leaves.
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

import OpenAI from 'openai';
import { ProxyAgent, Agent, fetch } from 'undici';

const prompt = "Enter your prompt (or type 'exit' to quit): ";
const config = JSON.parse(readFileSync('config.json', 'utf8'));
const proxy = process.env.HTTPS_PROXY || process.env.https_proxy;
const dispatcher = proxy
  ? new ProxyAgent({ uri: proxy, allowH2: true, requestTls: { allowH2: true } })
  : new Agent({ allowH2: true });
const client = new OpenAI({
  apiKey: process.env.OPENAI_API_KEY || config.apiKey,
  fetch,
  fetchOptions: { dispatcher },
  maxRetries: 0,
});

const messages = [{
  role: 'system',
  content: `${config.instructions} Only include information relevant for ${config.ruleset}. ` +
    'Do not include information from other rulesets.',
}];

const lines = createInterface({ input: process.stdin, crlfDelay: Infinity, terminal: false });
process.stdout.write(prompt);
let farewell = '\nGoodbye!\n';
for await (const line of lines) {
  if (line === 'exit') {
    farewell = 'Goodbye!\n';
    break;
  }
  messages.push({ role: 'user', content: line });
  try {
    const completion = await client.chat.completions.create({ model: config.model, messages });
    const reply = completion.choices?.[0]?.message;
    if (reply) {
      process.stdout.write(`AI Response: ${reply.content}\n`);
      messages.push({ role: reply.role, content: reply.content });
    } else {
      process.stdout.write('No response from AI.\n');
    }
  } catch (error) {
    process.stdout.write(`Error making request: ${error.message}\n`);
  }
  process.stdout.write(prompt);
}
process.stdout.write(farewell);
lines.close();
await dispatcher.close();
