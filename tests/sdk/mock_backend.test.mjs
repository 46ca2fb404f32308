// The mock backend read by the official client library directly, without the
// gateway: its OpenAI-compatible side must answer the way the library expects
// a real server to, or the gateway tests would prove nothing.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import { MOCK_URL, expectError } from './helpers.mjs';

const client = new OpenAI({ baseURL: `${MOCK_URL}/v1`, apiKey: 'unused', maxRetries: 0 });
const hi = [{ role: 'user', content: 'hi' }];

async function collect(stream) {
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return chunks;
}

describe('mock backend, OpenAI side', () => {
  test('streamed tool calls add up to whole calls named after the tools in turn', async () => {
    const tools = ['first', 'second'].map((name) => ({ type: 'function', function: { name, parameters: {} } }));
    const completion = await client.beta.chat.completions
      .stream({ model: 'mock?tool_calls=3&tool_args=%7B%22n%22%3A1%7D', tools, messages: hi })
      .finalChatCompletion();
    const choice = completion.choices[0];
    assert.equal(choice.finish_reason, 'tool_calls');
    assert.deepEqual(
      choice.message.tool_calls.map((c) => [c.id, c.function.name, c.function.arguments]),
      [
        ['call_mock_0', 'first', '{"n":1}'],
        ['call_mock_1', 'second', '{"n":1}'],
        ['call_mock_2', 'first', '{"n":1}'],
      ],
    );
  });

  test('a tool answer as the last message gets the text reply', async () => {
    const completion = await client.chat.completions.create({
      model: 'mock?tool_calls=1',
      messages: [...hi, { role: 'tool', tool_call_id: 'call_mock_0', content: '21' }],
    });
    assert.equal(completion.choices[0].finish_reason, 'stop');
    assert.equal(completion.choices[0].message.content, 'Hello from the mock backend.');
  });

  const usageCases = [
    { what: 'asked with include_usage: a trailing chunk', model: 'mock', includeUsage: true, at: 'trailing' },
    { what: 'not asked: none', model: 'mock', includeUsage: false, at: 'nowhere' },
    { what: 'usage_in_finish: on the finish chunk', model: 'mock?usage_in_finish=1', includeUsage: false, at: 'finish' },
    { what: 'usage=0: none even when asked', model: 'mock?usage=0', includeUsage: true, at: 'nowhere' },
  ];
  for (const { what, model, includeUsage, at } of usageCases) {
    test(`stream usage ${what}`, async () => {
      const chunks = await collect(
        await client.chat.completions.create({
          model,
          messages: hi,
          stream: true,
          ...(includeUsage ? { stream_options: { include_usage: true } } : {}),
        }),
      );
      const withUsage = chunks.filter((c) => c.usage);
      const where = { nowhere: [], finish: [chunks.at(-1)], trailing: [chunks.at(-1)] }[at];
      assert.deepEqual(withUsage, where);
      if (at === 'trailing') assert.deepEqual(chunks.at(-1).choices, []);
      if (at === 'finish') assert.equal(chunks.at(-1).choices[0].finish_reason, 'stop');
    });
  }

  test('an error value inside a stream raises after the pieces before it', async () => {
    let text = '';
    const stream = await client.chat.completions.create({
      model: 'mock?fail_after=1&fail_mode=error&pieces=2',
      messages: hi,
      stream: true,
    });
    const err = await expectError(async () => {
      for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? '';
    }, OpenAI.APIError);
    assert.equal(text, 'Hello from the');
    assert.equal(err.message, 'mock stream failure');
  });

  test('embeddings are floats k/256, fixed by the text; base64 is refused', async () => {
    const ask = (input, extra = {}) => client.embeddings.create({ model: 'mock', input, encoding_format: 'float', ...extra });
    const { data } = await ask(['a', 'b', 'a']);
    const [a, b, again] = data.map((d) => d.embedding);
    assert.equal(a.length, 8);
    assert.deepEqual(again, a);
    assert.notDeepEqual(b, a);
    for (const v of [...a, ...b]) {
      assert.ok(Number.isInteger(v * 256) && Math.abs(v) <= 1, `${v}`);
      assert.equal(Math.fround(v), v);
    }
    const { data: short } = await ask('a', { dimensions: 3 });
    assert.deepEqual(short[0].embedding, a.slice(0, 3));

    const err = await expectError(() => client.embeddings.create({ model: 'mock', input: 'a' }), OpenAI.BadRequestError);
    assert.equal(err.status, 400);
  });
});
