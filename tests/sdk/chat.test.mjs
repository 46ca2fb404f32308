// Chat completions through the official client library, against both backend
// protocols: the answer's members, streams with their usage chunk, what the
// backend receives, and streams that break off.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import { REPLY, backendBodies, backendBody, chatPath, countingClient, expectError, nonce } from './helpers.mjs';

const { client } = countingClient();
const PROVIDERS = ['openai', 'ollama'];

function userMessage(text = `Hi ${nonce()}`) {
  return [{ role: 'user', content: text }];
}

describe('chat answers', () => {
  for (const provider of PROVIDERS) {
    const model = `chat-${provider}`;

    test(`${model}: one answer with OpenAI's members, its id the request id`, async () => {
      const { data, response } = await client.chat.completions
        .create({ model, messages: userMessage() })
        .withResponse();
      assert.equal(data.choices.length, 1);
      assert.equal(data.choices[0].message.role, 'assistant');
      assert.equal(data.choices[0].message.content, REPLY);
      assert.equal(data.choices[0].finish_reason, 'stop');
      assert.equal(data.object, 'chat.completion');
      assert.ok(data.id, 'id');
      assert.equal(data.id, response.headers.get('x-request-id'));
      assert.equal(typeof data.created, 'number');
      assert.ok(Math.abs(data.created - Date.now() / 1000) < 600, `created ${data.created}`);
      const { prompt_tokens: prompt, completion_tokens: completion, total_tokens: total } = data.usage;
      assert.ok(prompt > 0, `prompt_tokens ${prompt}`);
      assert.ok(completion > 0, `completion_tokens ${completion}`);
      assert.equal(total, prompt + completion);
    });

    test(`${model}: a stream carries the text, then a usage chunk without choices`, async () => {
      const stream = await client.chat.completions.create({
        model,
        messages: userMessage(),
        stream: true,
        stream_options: { include_usage: true },
      });
      const chunks = [];
      for await (const chunk of stream) chunks.push(chunk);

      const text = chunks.flatMap((c) => c.choices).map((c) => c.delta?.content ?? '').join('');
      assert.equal(text, REPLY);
      assert.equal(new Set(chunks.map((c) => c.id)).size, 1, 'one id for the whole stream');
      for (const chunk of chunks) {
        assert.equal(chunk.object, 'chat.completion.chunk');
        assert.equal(typeof chunk.created, 'number', JSON.stringify(chunk));
      }
      const [finish, usage] = chunks.slice(-2);
      assert.equal(finish.choices[0]?.finish_reason, 'stop', JSON.stringify(finish));
      assert.deepEqual(usage.choices, []);
      assert.ok(usage.usage?.prompt_tokens > 0, JSON.stringify(usage));
      assert.ok(usage.usage.completion_tokens > 0, JSON.stringify(usage));
      assert.equal(usage.usage.total_tokens, usage.usage.prompt_tokens + usage.usage.completion_tokens);
    });

    test(`reasoning-${provider}: the reasoning beside the answer`, async () => {
      const completion = await client.chat.completions.create({
        model: `reasoning-${provider}`,
        messages: userMessage(),
      });
      const { message } = completion.choices[0];
      assert.equal(message.reasoning_content, 'think');
      assert.equal(message.content, REPLY);
    });
  }
});

describe('what the backend receives', () => {
  const IMAGE = 'iVBORw0KGgo=';

  test('chat-openai: content parts with an image pass unchanged', async () => {
    const marker = nonce();
    const parts = [
      { type: 'text', text: `What is this? ${marker}` },
      { type: 'image_url', image_url: { url: `data:image/png;base64,${IMAGE}` } },
    ];
    const completion = await client.chat.completions.create({
      model: 'chat-openai',
      messages: [{ role: 'user', content: parts }],
    });
    assert.equal(completion.choices[0].message.content, REPLY);
    const body = await backendBody('/v1/chat/completions', marker);
    assert.deepEqual(body.messages.at(-1), { role: 'user', content: parts });
  });

  test('chat-ollama: content parts become the text and the image data', async () => {
    const marker = nonce();
    await client.chat.completions.create({
      model: 'chat-ollama',
      messages: [
        {
          role: 'user',
          content: [
            { type: 'text', text: `What is this? ${marker}` },
            { type: 'image_url', image_url: { url: `data:image/png;base64,${IMAGE}` } },
          ],
        },
      ],
    });
    const body = await backendBody('/api/chat', marker);
    const last = body.messages.at(-1);
    assert.equal(last.role, 'user');
    assert.equal(last.content, `What is this? ${marker}`);
    assert.deepEqual(last.images, [IMAGE]);
  });

  test('chat-ollama: an image by address is refused before the backend', async () => {
    const marker = nonce();
    const { client: counted, attempts } = countingClient();
    const err = await expectError(
      () =>
        counted.chat.completions.create({
          model: 'chat-ollama',
          messages: [
            {
              role: 'user',
              content: [
                { type: 'text', text: `What is this? ${marker}` },
                { type: 'image_url', image_url: { url: 'https://example.com/cat.png' } },
              ],
            },
          ],
        }),
      OpenAI.BadRequestError,
    );
    assert.equal(err.status, 400);
    assert.equal(attempts.length, 1);
    assert.deepEqual(await backendBodies('/api/chat', marker), []);
  });

  const limits = [
    { model: 'chat-openai', read: (body) => body.max_tokens },
    { model: 'chat-ollama', read: (body) => body.options?.num_predict },
  ];
  for (const { model, read } of limits) {
    test(`${model}: max_tokens reaches the backend`, async () => {
      const marker = nonce();
      await client.chat.completions.create({ model, max_tokens: 7, messages: userMessage(`Hi ${marker}`) });
      assert.equal(read(await backendBody(chatPath(model), marker)), 7);
    });
  }
});

describe('broken streams', () => {
  // The backend sends two of four pieces ("Hello f", "rom the"), then either
  // drops the connection or sends an error value.
  for (const model of ['cut-openai', 'cut-ollama', 'error-openai', 'error-ollama']) {
    test(`${model}: the pieces before the break arrive, then iterating throws`, async () => {
      const stream = await client.chat.completions.create({ model, stream: true, messages: userMessage() });
      let text = '';
      const err = await expectError(async () => {
        for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? '';
      }, OpenAI.APIError);
      assert.equal(text, 'Hello from the');
      assert.equal(err.code, 'MODEL_UNAVAILABLE', err.message);
      assert.equal(err.type, 'server_error');
      assert.ok(err.message, 'the error says what failed');
    });
  }
});
