// A pass for clang (-fpass-plugin) that runs just before MemorySanitizer's
// instrumentation and makes it mark whole words: the result of every integer
// addition, subtraction and multiplication, and of the IFMA multiply-adds,
// is marked in full (in every bit of its lane) as soon as any bit of an
// operand is marked.
//
// Why: MemorySanitizer marks the result of such an operation with the
// bitwise OR of its operands' marks. That is no model of a carry: the upper
// half of a product of two marked 32-bit or 64-bit numbers (zero-extended,
// so their upper bits are unmarked) comes out unmarked, and so do the bits a
// sum carries into. The carries of a limb (x >> 26, x >> 52, a product's
// high word) would then pass for public values, and a branch on them would
// go unreported. For a constant-time check any value computed from a secret
// is secret, so marking whole words is the model wanted.
//
// It also rewrites the add-with-carry intrinsics that _addcarry_u64 becomes
// (llvm.x86.addcarry.64, and llvm.uadd.with.overflow where the carry in is
// 0), which clang 14's MemorySanitizer does not model (it reports their
// operands as used), as the plain sums they compute, so the library's
// 64-bit path is checked as written.
//
// How: each such result r is replaced by r << zext(r != r). The comparison
// is false and the shift is by zero, so the values do not change (the
// optimiser after the instrumentation folds both away); but MemorySanitizer
// marks the comparison whenever any bit of r is marked, and a shift by a
// marked amount marks the whole result.
//
// Built by run-ct-msan.sh against the LLVM of the clang that loads it
// (Debian package llvm-14-dev for clang 14).
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/IntrinsicsX86.h"
#include "llvm/IR/PassManager.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Passes/PassPlugin.h"

using namespace llvm;

namespace {

bool spreads(const Instruction &inst) {
    if (!inst.getType()->isIntOrIntVectorTy()) return false;
    if (const auto *op = dyn_cast<BinaryOperator>(&inst)) {
        const auto code = op->getOpcode();
        return code == Instruction::Add || code == Instruction::Sub || code == Instruction::Mul;
    }
    if (const auto *call = dyn_cast<IntrinsicInst>(&inst)) {
        switch (call->getIntrinsicID()) {
        case Intrinsic::x86_avx512_vpmadd52l_uq_128:
        case Intrinsic::x86_avx512_vpmadd52l_uq_256:
        case Intrinsic::x86_avx512_vpmadd52l_uq_512:
        case Intrinsic::x86_avx512_vpmadd52h_uq_128:
        case Intrinsic::x86_avx512_vpmadd52h_uq_256:
        case Intrinsic::x86_avx512_vpmadd52h_uq_512:
            return true;
        default:
            return false;
        }
    }
    return false;
}

// {carry out, a + b + carry in} from llvm.x86.addcarry.64(carry in, a, b),
// in plain integer operations (any nonzero carry in counts as 1).
void lower_addcarry(IntrinsicInst *call) {
    IRBuilder<> at(call);
    Type *wide = at.getInt128Ty();
    Value *carry_in = at.CreateZExt(at.CreateICmpNE(call->getArgOperand(0), at.getInt8(0)), wide);
    Value *sum = at.CreateAdd(at.CreateAdd(at.CreateZExt(call->getArgOperand(1), wide),
                                           at.CreateZExt(call->getArgOperand(2), wide)),
                              carry_in);
    Value *result = UndefValue::get(call->getType());
    result = at.CreateInsertValue(result, at.CreateTrunc(at.CreateLShr(sum, 64), at.getInt8Ty()), 0);
    result = at.CreateInsertValue(result, at.CreateTrunc(sum, at.getInt64Ty()), 1);
    call->replaceAllUsesWith(result);
    call->eraseFromParent();
}

// {a + b, carry out} from llvm.uadd.with.overflow(a, b).
void lower_add_with_overflow(IntrinsicInst *call) {
    IRBuilder<> at(call);
    Value *a = call->getArgOperand(0);
    Value *sum = at.CreateAdd(a, call->getArgOperand(1));
    Value *result = UndefValue::get(call->getType());
    result = at.CreateInsertValue(result, sum, 0);
    result = at.CreateInsertValue(result, at.CreateICmpULT(sum, a), 1);
    call->replaceAllUsesWith(result);
    call->eraseFromParent();
}

struct WholeWords : PassInfoMixin<WholeWords> {
    PreservedAnalyses run(Function &function, FunctionAnalysisManager &) {
        if (!function.hasFnAttribute(Attribute::SanitizeMemory)) return PreservedAnalyses::all();
        SmallVector<IntrinsicInst *, 16> carries;
        for (BasicBlock &block : function) {
            for (Instruction &inst : block) {
                auto *call = dyn_cast<IntrinsicInst>(&inst);
                if (call != nullptr && (call->getIntrinsicID() == Intrinsic::x86_addcarry_64 ||
                                        call->getIntrinsicID() == Intrinsic::uadd_with_overflow)) {
                    carries.push_back(call);
                }
            }
        }
        for (IntrinsicInst *call : carries) {
            if (call->getIntrinsicID() == Intrinsic::x86_addcarry_64) {
                lower_addcarry(call);
            } else {
                lower_add_with_overflow(call);
            }
        }
        SmallVector<Instruction *, 64> found;
        for (BasicBlock &block : function) {
            for (Instruction &inst : block) {
                if (spreads(inst)) found.push_back(&inst);
            }
        }
        for (Instruction *inst : found) {
            IRBuilder<> at(inst->getNextNode());
            Value *never = at.CreateICmpNE(inst, inst);
            Value *zero = at.CreateZExt(never, inst->getType());
            Value *same = at.CreateShl(inst, zero);
            inst->replaceUsesWithIf(same, [&](Use &use) { return use.getUser() != never && use.getUser() != same; });
        }
        return found.empty() && carries.empty() ? PreservedAnalyses::all() : PreservedAnalyses::none();
    }
};

}  // namespace

extern "C" LLVM_ATTRIBUTE_WEAK PassPluginLibraryInfo llvmGetPassPluginInfo() {
    return {LLVM_PLUGIN_API_VERSION, "poly1305-msan-whole-words", "1", [](PassBuilder &builder) {
                // Plugins register before clang adds its sanitizers at the
                // same point, so this runs first.
                builder.registerOptimizerLastEPCallback([](ModulePassManager &passes, OptimizationLevel) {
                    passes.addPass(createModuleToFunctionPassAdaptor(WholeWords()));
                });
            }};
}
