// Files to upload and the comparison of what comes back on disk.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

export const MiB = 1024 * 1024;

// Deterministic bytes, so a failure can be reproduced byte for byte.
export function bytes(size, seed) {
  const out = Buffer.alloc(size);
  let block = crypto.createHash('sha256').update(String(seed)).digest();
  for (let off = 0; off < size; off += block.length) {
    block.copy(out, off, 0, Math.min(block.length, size - off));
    block = crypto.createHash('sha256').update(block).digest();
  }
  return out;
}

function write(file, content, mode) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
  fs.chmodSync(file, mode);
}

// A folder with nested and empty directories, an empty file, a file of several shards (ten, with
// a shard size of 1 MiB: more than an upload sends of one file at once, so that its progress is
// seen in steps), two files with the same content, an executable, a private file and a symbolic
// link. Returns the folder and a few names the tests look for.
export function makeUploadTree(root) {
  const dup = bytes(200 * 1024, 'duplicate');
  fs.mkdirSync(root, { recursive: true });
  write(path.join(root, 'readme.txt'), 'Vantor end-to-end fixture\n', 0o644);
  write(path.join(root, 'empty.txt'), '', 0o644);
  write(path.join(root, 'big.bin'), bytes(9 * MiB + 123457, 'big'), 0o644);
  write(path.join(root, 'copy-a.dat'), dup, 0o644);
  write(path.join(root, 'docs', 'copy-b.dat'), dup, 0o640);
  write(path.join(root, 'docs', 'nested', 'deeper', 'note.md'), '# note\n\nnested two levels down\n', 0o644);
  write(path.join(root, 'docs', 'run.sh'), '#!/bin/sh\necho vantor\n', 0o755);
  write(path.join(root, 'docs', 'private.txt'), 'owner only\n', 0o600);
  fs.mkdirSync(path.join(root, 'empty-dir'));
  fs.mkdirSync(path.join(root, 'docs', 'nested', 'empty-inner'), { recursive: true });
  fs.chmodSync(path.join(root, 'docs', 'nested', 'empty-inner'), 0o700);
  fs.symlinkSync('docs/nested/deeper/note.md', path.join(root, 'note-link'));
  return {
    root,
    regularFiles: 8,
    singleFile: 'docs/nested/deeper/note.md',
    bigFile: 'big.bin',
  };
}

// n empty regular files in one folder (the scan counts files, not bytes).
export function makeManyFiles(root, n) {
  fs.mkdirSync(root, { recursive: true });
  for (let i = 0; i < n; i++) {
    fs.writeFileSync(path.join(root, `f${String(i).padStart(5, '0')}.txt`), '');
  }
  return root;
}

export function md5(file) {
  return crypto.createHash('md5').update(fs.readFileSync(file)).digest('hex');
}

// The MD5 signs of the shards of every non-empty regular file below root: what storage must
// receive at least once for the tree.
export function shardSigns(root, shardSize) {
  const signs = new Set();
  const walk = (dir) => {
    for (const name of fs.readdirSync(dir)) {
      const full = path.join(dir, name);
      const st = fs.lstatSync(full);
      if (st.isDirectory()) walk(full);
      else if (st.isFile()) {
        const data = fs.readFileSync(full);
        for (let off = 0; off < data.length; off += shardSize) {
          signs.add(crypto.createHash('md5').update(data.subarray(off, off + shardSize)).digest('hex'));
        }
      }
    }
  };
  walk(root);
  return signs;
}

// Every entry below root, without following links: kind, permission bits, and content digest
// or link target.
export function snapshot(root) {
  const out = {};
  const walk = (dir, rel) => {
    for (const name of fs.readdirSync(dir).sort()) {
      const full = path.join(dir, name);
      const r = rel ? `${rel}/${name}` : name;
      const st = fs.lstatSync(full);
      const mode = (st.mode & 0o7777).toString(8).padStart(4, '0');
      if (st.isSymbolicLink()) {
        out[r] = { kind: 'link', target: fs.readlinkSync(full) };
      } else if (st.isDirectory()) {
        out[r] = { kind: 'dir', mode };
        walk(full, r);
      } else if (st.isFile()) {
        out[r] = { kind: 'file', mode, size: st.size, md5: md5(full) };
      } else {
        out[r] = { kind: 'other' };
      }
    }
  };
  walk(root, '');
  return out;
}
