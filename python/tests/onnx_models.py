"""Small PyTorch models exported to ONNX for the importer's tests and benchmark.

Each builder returns (module, example inputs as a dict of tensors); export()
writes the ONNX file. The weights come from a fixed seed, so every run builds
the same models.
"""
import math
import warnings

import torch
import torch.nn as nn
import torch.nn.functional as F


class Gpt2Block(nn.Module):
    """Token and position embeddings (Gather), LayerNorm, causal multi-head
    attention, GELU MLP and residuals, as in GPT-2."""

    def __init__(self, vocab, seq, d, heads):
        super().__init__()
        self.heads = heads
        self.tok = nn.Embedding(vocab, d)
        self.pos = nn.Embedding(seq, d)
        self.ln1 = nn.LayerNorm(d)
        self.qkv = nn.Linear(d, 3 * d)
        self.proj = nn.Linear(d, d)
        self.ln2 = nn.LayerNorm(d)
        self.fc = nn.Linear(d, 4 * d)
        self.out = nn.Linear(4 * d, d)
        self.ln_f = nn.LayerNorm(d)
        self.register_buffer("causal", torch.tril(torch.ones(seq, seq, dtype=torch.bool)))

    def forward(self, input_ids):
        b, s = input_ids.shape
        positions = torch.arange(s, device=input_ids.device)
        x = self.tok(input_ids) + self.pos(positions)
        h = self.ln1(x)
        q, k, v = self.qkv(h).split(x.shape[-1], dim=-1)
        dh = x.shape[-1] // self.heads
        q = q.view(b, s, self.heads, dh).transpose(1, 2)
        k = k.view(b, s, self.heads, dh).transpose(1, 2)
        v = v.view(b, s, self.heads, dh).transpose(1, 2)
        scores = q @ k.transpose(-2, -1) / math.sqrt(dh)
        scores = scores.masked_fill(~self.causal[:s, :s], float("-inf"))
        a = F.softmax(scores, dim=-1) @ v
        x = x + self.proj(a.transpose(1, 2).reshape(b, s, -1))
        x = x + self.out(F.gelu(self.fc(self.ln2(x))))
        return self.ln_f(x)


class BasicBlock(nn.Module):
    def __init__(self, cin, cout, stride):
        super().__init__()
        self.conv1 = nn.Conv2d(cin, cout, 3, stride, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(cout)
        self.conv2 = nn.Conv2d(cout, cout, 3, 1, 1, bias=False)
        self.bn2 = nn.BatchNorm2d(cout)
        self.down = None
        if stride != 1 or cin != cout:
            self.down = nn.Sequential(nn.Conv2d(cin, cout, 1, stride, bias=False), nn.BatchNorm2d(cout))

    def forward(self, x):
        y = F.relu(self.bn1(self.conv1(x)))
        y = self.bn2(self.conv2(y))
        return F.relu(y + (x if self.down is None else self.down(x)))


class SmallResNet(nn.Module):
    """Conv, batch norm, relu, max pool, residual blocks, global average pool, Gemm."""

    def __init__(self, classes=10, width=16):
        super().__init__()
        self.stem = nn.Sequential(nn.Conv2d(3, width, 7, 2, 3, bias=False), nn.BatchNorm2d(width), nn.ReLU(),
                                  nn.MaxPool2d(3, 2, 1))
        self.layers = nn.Sequential(BasicBlock(width, width, 1), BasicBlock(width, 2 * width, 2),
                                    BasicBlock(2 * width, 4 * width, 2))
        self.fc = nn.Linear(4 * width, classes)

    def forward(self, x):
        x = self.layers(self.stem(x))
        return self.fc(torch.flatten(F.adaptive_avg_pool2d(x, 1), 1))


class MobileNetBlock(nn.Module):
    """Inverted residual: 1x1 expansion, depthwise 3x3, hard-swish,
    squeeze-and-excitation, 1x1 projection, residual."""

    def __init__(self, c=16, expand=4, se_ratio=4):
        super().__init__()
        e = c * expand
        self.expand = nn.Sequential(nn.Conv2d(c, e, 1, bias=False), nn.BatchNorm2d(e), nn.Hardswish())
        self.depthwise = nn.Sequential(nn.Conv2d(e, e, 3, 1, 1, groups=e, bias=False), nn.BatchNorm2d(e),
                                       nn.Hardswish())
        self.se_reduce = nn.Conv2d(e, e // se_ratio, 1)
        self.se_expand = nn.Conv2d(e // se_ratio, e, 1)
        self.project = nn.Sequential(nn.Conv2d(e, c, 1, bias=False), nn.BatchNorm2d(c))

    def forward(self, x):
        y = self.depthwise(self.expand(x))
        s = F.adaptive_avg_pool2d(y, 1)
        s = F.hardsigmoid(self.se_expand(F.relu(self.se_reduce(s))))
        return x + self.project(y * s)


def _settle(model):
    # Batch norms with statistics of their own, so that folding them matters.
    for m in model.modules():
        if isinstance(m, nn.BatchNorm2d):
            m.running_mean.uniform_(-0.5, 0.5)
            m.running_var.uniform_(0.5, 1.5)
            m.weight.data.uniform_(0.5, 1.5)
            m.bias.data.uniform_(-0.2, 0.2)
    return model.eval()


def gpt2_block(d=256, heads=4, seq=64, vocab=512):
    torch.manual_seed(0)
    model = Gpt2Block(vocab, seq, d, heads).eval()
    ids = torch.randint(0, vocab, (1, seq))
    return model, {"input_ids": ids}


def small_resnet(size=32, width=16):
    torch.manual_seed(1)
    model = _settle(SmallResNet(width=width))
    return model, {"image": torch.randn(1, 3, size, size)}


def mobilenet_block(size=16):
    torch.manual_seed(2)
    model = _settle(MobileNetBlock())
    return model, {"x": torch.randn(1, 16, size, size)}


def export(model, inputs, path, opset=14):
    names = list(inputs)
    # The tracer warns that the shapes it sees become constants, which is what an export for MIL wants.
    with torch.no_grad(), warnings.catch_warnings():
        warnings.simplefilter("ignore", torch.jit.TracerWarning)
        torch.onnx.export(model, tuple(inputs.values()), str(path), input_names=names, output_names=["y"],
                          opset_version=opset)
    return path
