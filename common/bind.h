// Bound callbacks: a function together with copies of its arguments, called
// later through a base that knows only the result type; a holder copies
// one with clone.
#pragma once

#include <memory>
#include <tuple>
#include <utility>

template <class Result>
class BindBase {
  public:
    virtual Result invoke() = 0;
    virtual ~BindBase() = default;
    [[nodiscard]] virtual std::unique_ptr<BindBase> clone() const = 0;
};

// Calls function(a1, a2, a3) with the stored values; what the function
// changes in them stays in the callback.
template <class Result, class A1, class A2, class A3>
class Bind3 : public BindBase<Result> {
  public:
    using Function = Result (*)(A1&, A2&, A3&);
    Bind3(Function function, A1 a1, A2 a2, A3 a3)
        : function_(function), a1_(std::move(a1)), a2_(std::move(a2)), a3_(std::move(a3)) {}
    Result invoke() override { return function_(a1_, a2_, a3_); }
    [[nodiscard]] std::unique_ptr<BindBase<Result>> clone() const override {
        return std::make_unique<Bind3>(function_, a1_, a2_, a3_);
    }

  private:
    Function function_;
    A1 a1_;
    A2 a2_;
    A3 a3_;
};
