// Keep-alive comments through the official client library: while a backend
// is slow to send its first piece the gateway writes ": keep-alive" comments,
// which the library skips by the event-stream rules, so the stream reads as
// any other; and a first-token limit that passes after them ends the stream
// with an error the library raises.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import { ORVANE_KEY, ORVANE_URL, REPLY, expectError, nonce } from './helpers.mjs';

// A client whose `bodies` holds, per request, a promise of the raw body text
// exactly as the library received it.
function recordingClient() {
  const bodies = [];
  const client = new OpenAI({
    baseURL: `${ORVANE_URL}/v1`,
    apiKey: ORVANE_KEY,
    maxRetries: 0,
    timeout: 30_000,
    fetch: async (url, init) => {
      const response = await globalThis.fetch(url, init);
      if (!response.body) return response;
      const [forClient, forTest] = response.body.tee();
      bodies.push(new Response(forTest).text());
      return new Response(forClient, { status: response.status, statusText: response.statusText, headers: response.headers });
    },
  });
  return { client, bodies };
}

function comments(body) {
  return body.split('\n').filter((line) => line === ': keep-alive').length;
}

describe('keep-alive comments', () => {
  for (const provider of ['openai', 'ollama']) {
    const model = `late-${provider}`;

    test(`${model}: comments during a slow first piece, and the stream parses whole`, async () => {
      const { client, bodies } = recordingClient();
      const stream = await client.chat.completions.create({
        model,
        stream: true,
        messages: [{ role: 'user', content: `Hi ${nonce()}` }],
      });
      const chunks = [];
      for await (const chunk of stream) chunks.push(chunk);

      const text = chunks.flatMap((c) => c.choices).map((c) => c.delta?.content ?? '').join('');
      assert.equal(text, REPLY);
      assert.equal(chunks.at(-1).choices[0]?.finish_reason, 'stop');
      const body = await bodies[0];
      assert.ok(comments(body) >= 2, body);
      // The comments come before the first event, each on its own.
      assert.ok(body.startsWith(': keep-alive\n\n'), body);
      assert.equal(body.indexOf(': keep-alive', body.indexOf('data: ')), -1, body);
    });
  }

  test('a first-token limit after the comments ends the stream with an error the library raises', async () => {
    const { client, bodies } = recordingClient();
    const stream = await client.chat.completions.create({
      model: 'late-openai',
      stream: true,
      messages: [{ role: 'user', content: `Hi ${nonce()}` }],
      timeouts: { first_token_ms: 1500 },
    });
    let text = '';
    const err = await expectError(async () => {
      for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? '';
    }, OpenAI.APIError);
    assert.equal(text, '');
    assert.equal(err.code, 'FIRST_TOKEN_TIMEOUT', err.message);
    assert.equal(err.type, 'server_error');
    assert.equal(comments(await bodies[0]), 1);
  });
});
