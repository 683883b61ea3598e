// ONNX Runtime's side of the comparison (compare.py drives it): the same
// commands as `mlrt_compare serve`, answered with onnxruntime-node's CPU
// execution provider. Run with NODE_PATH pointing at a folder where
// `npm install onnxruntime-node --ignore-scripts` was done.
'use strict';
const fs = require('fs');
const readline = require('readline');
const ort = require('onnxruntime-node');

// The inputs mlrt_compare builds: randomWeights(n, seed, 1) of the test
// support library (std::mt19937 with uniform floats in [-1, 1]) are not
// reproducible here, so compare.py writes them to files beside the model.
let session = null;
let feeds = null;

function peakMiB() {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  const get = (key) => Number((status.match(new RegExp(key + ':\\s+(\\d+)')) || [0, 0])[1]) / 1024;
  return [get('VmHWM'), get('VmRSS')];
}

async function handle(line) {
  const [op, ...args] = line.trim().split(/\s+/);
  if (op === 'load') {
    const [folder, threads, ...inputs] = args;
    session = null;
    if (global.gc) global.gc();
    fs.writeFileSync('/proc/self/clear_refs', '5');
    const t0 = process.hrtime.bigint();
    const n = Number(threads) || require('os').cpus().length;
    session = await ort.InferenceSession.create(folder, {
      executionProviders: ['cpu'], intraOpNumThreads: n, interOpNumThreads: 1,
      graphOptimizationLevel: 'all', executionMode: 'sequential',
    });
    feeds = {};
    for (const spec of inputs) {
      // NAME:PATH:DIMS, raw f32; NAME:PATH:DIMS:f16, raw binary16.
      const [name, path, dims, kind] = spec.split(':');
      const bytes = fs.readFileSync(path);
      const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
      const shape = dims.split('x').map(Number);
      feeds[name] = kind === 'f16' ? new ort.Tensor('float16', new Uint16Array(buffer), shape)
                                   : new ort.Tensor('float32', new Float32Array(buffer), shape);
    }
    return 'ok ' + Number(process.hrtime.bigint() - t0) / 1e6;
  }
  if (op === 'time') {
    const ms = [];
    for (let i = 0; i < Number(args[0]); ++i) {
      const t0 = process.hrtime.bigint();
      await session.run(feeds);
      ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    ms.sort((a, b) => a - b);
    return 'ok ' + ms[0] + ' ' + ms[Math.floor(ms.length / 2)];
  }
  if (op === 'output') {
    const out = await session.run(feeds);
    const first = out[session.outputNames[0]];
    fs.writeFileSync(args[0], Buffer.from(first.data.buffer, first.data.byteOffset, first.data.byteLength));
    return 'ok';
  }
  if (op === 'memory') return 'ok ' + peakMiB().join(' ');
  return 'error unknown command';
}

const rl = readline.createInterface({ input: process.stdin });
let chain = Promise.resolve();
rl.on('line', (line) => {
  chain = chain.then(() => handle(line)).then(
    (answer) => process.stdout.write(answer + '\n'),
    (err) => process.stdout.write('error ' + String(err.message || err).replace(/\n/g, ' ') + '\n'));
});
